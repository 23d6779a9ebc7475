// Downloads into files against a real file host on 127.0.0.1: whole bodies,
// dropped connections and their resumption, hosts that ignore ranges or
// changed the file meanwhile, statuses other than 200, cancelling.

#include "platform/DownloadSession.h"

#include "support/FileServing.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <random>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// What the delegate was told, in order, and the finished file's contents and mode.
struct Transcript {
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::optional<int> status;
    std::string contents;
    unsigned mode = 0;
    bool inPartialFolder = false;
    bool completed = false;
    std::optional<DownloadFailure> failure;
};

class Recorder {
public:
    DownloadDelegate delegate(const fs::path& partialFolder)
    {
        return {
            .didWriteData =
                [this](std::int64_t written, std::int64_t expected) {
                    std::lock_guard guard(lock_);
                    now_.progress.emplace_back(written, expected);
                },
            .didFinishDownloading =
                [this, partialFolder](int status, const fs::path& file) {
                    std::lock_guard guard(lock_);
                    now_.status = status;
                    if (file.empty()) return;
                    now_.contents = readFile(file);
                    struct stat info {};
                    ::stat(file.c_str(), &info);
                    now_.mode = info.st_mode & 0777;
                    now_.inPartialFolder = file.parent_path() == partialFolder;
                },
            .didComplete =
                [this](const std::optional<DownloadFailure>& failure) {
                    {
                        std::lock_guard guard(lock_);
                        now_.failure = failure;
                        now_.completed = true;
                    }
                    changed_.notify_all();
                },
        };
    }

    // The transcript of the transfer that just completed; the next one starts afresh.
    Transcript waitForCompletion()
    {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, 20s, [this] { return now_.completed; })) {
            ADD_FAILURE() << "the transfer never completed";
            std::abort();
        }
        return std::exchange(now_, {});
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Transcript now_;
};

class DownloadSessionTest : public ::testing::Test {
protected:
    std::vector<fs::path> partials()
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) found.push_back(entry.path());
        return found;
    }

    Transcript run(const std::shared_ptr<DownloadTask>& task)
    {
        task->resume();
        return recorder.waitForCompletion();
    }

    // A first transfer dropped after `dropAfter` bytes; gives its resume data.
    std::string dropped(TestHttpServer& host, std::size_t dropAfter)
    {
        auto first = run(session.downloadTask(HttpRequest{.url = host.url("/pack.zip")}));
        EXPECT_TRUE(first.failure && isUrlError(first.failure->error, UrlError::networkConnectionLost));
        EXPECT_GE(first.progress.back().first, 1);
        EXPECT_LE(first.progress.back().first, static_cast<std::int64_t>(dropAfter));
        return first.failure ? first.failure->resumeData : "";
    }

    TempDir folder;
    Recorder recorder;
    DownloadSession session{DownloadSessionConfig{.headers = {{"User-Agent", "PelloraMac/voice-pack"}},
                                                  .partialFolder = folder.path(),
                                                  .partialPrefix = "test.partial-"},
                            recorder.delegate(folder.path())};
    const std::string body = randomBytes(3 * 1024 * 1024 + 17, 1);
};

TEST_F(DownloadSessionTest, AWholeBodyArrivesInAPrivateFileOfThePartialFolder)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, body); });
    auto done = run(session.downloadTask(HttpRequest{.url = host.url("/pack.zip")}));

    EXPECT_FALSE(done.failure);
    EXPECT_EQ(done.status, 200);
    EXPECT_TRUE(done.contents == body);
    EXPECT_EQ(done.mode, 0600u);
    EXPECT_TRUE(done.inPartialFolder);
    ASSERT_FALSE(done.progress.empty());
    auto size = static_cast<std::int64_t>(body.size());
    EXPECT_EQ(done.progress.back(), std::make_pair(size, size));
    EXPECT_TRUE(std::is_sorted(done.progress.begin(), done.progress.end()));
    EXPECT_EQ(host.requests()[0].header("User-Agent"), "PelloraMac/voice-pack");
    EXPECT_TRUE(partials().empty()) << "the finished file is removed once the delegate returns";
}

// After a dropped connection the transfer resumes from saved data; how the
// host answers the ranged request decides what arrives, never a mix.
TEST_F(DownloadSessionTest, ADroppedTransferResumesWithoutCorruptingTheFile)
{
    const std::string changed = randomBytes(body.size() - 1000, 2);
    struct Case {
        const char* name;
        FileServing second;
        const std::string& expected;
    } cases[] = {
        {"the host sends the rest", {}, body},
        {"the host ignores the range", {.honourRange = false}, body},
        {"the file changed meanwhile", {.etag = "\"v2\""}, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int attempt = 0;
        TestHttpServer host([&](auto& ex) {
            if (attempt++ == 0) serveFile(ex, body, {.dropAfter = body.size() / 3});
            else serveFile(ex, c.expected, c.second);
        });
        std::string resumeData = dropped(host, body.size() / 3);
        ASSERT_FALSE(resumeData.empty());
        EXPECT_EQ(partials().size(), 1u) << "the partial file stays for the resume";

        auto done = run(session.downloadTask(resumeData));
        EXPECT_FALSE(done.failure);
        EXPECT_EQ(done.status, 200);
        EXPECT_TRUE(done.contents == c.expected) << "sizes " << done.contents.size() << " and " << c.expected.size();
        auto second = host.requests().at(1);
        EXPECT_GT(rangeStart(second).value_or(0), 0u);
        EXPECT_EQ(second.header("If-Range"), "\"v1\"");
        EXPECT_EQ(second.header("User-Agent"), "PelloraMac/voice-pack");
        EXPECT_TRUE(partials().empty());
    }
}

TEST_F(DownloadSessionTest, FailuresThatCannotBeResumedLeaveNoPartialFile)
{
    struct Case {
        const char* name;
        FileServing serving;
        std::optional<int> status;  // none: the transfer fails
        bool resumable;
    } cases[] = {
        {"not found", {.status = 404}, 404, false},
        {"no validator to resume against", {.etag = "", .dropAfter = 100000}, std::nullopt, false},
        {"dropped before the first byte", {.dropAfter = 0}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer host([&](auto& ex) { serveFile(ex, body, c.serving); });
        auto done = run(session.downloadTask(HttpRequest{.url = host.url("/pack.zip")}));
        EXPECT_EQ(done.status, c.status);
        EXPECT_EQ(done.failure.has_value(), !c.status.has_value());
        if (done.failure) {
            EXPECT_EQ(done.failure->resumeData.empty(), !c.resumable);
        }
        EXPECT_TRUE(done.contents.empty());
        EXPECT_TRUE(partials().empty());
    }
}

TEST_F(DownloadSessionTest, AStatusOtherThan200DuringAResumeKeepsThePartialFile)
{
    int attempt = 0;
    TestHttpServer host([&](auto& ex) {
        if (attempt++ == 0) serveFile(ex, body, {.dropAfter = 500000});
        else serveFile(ex, body, {.status = 503});
    });
    std::string resumeData = dropped(host, 500000);
    auto done = run(session.downloadTask(resumeData));
    EXPECT_EQ(done.status, 503);
    EXPECT_FALSE(done.failure);
    EXPECT_EQ(partials().size(), 1u) << "the resume data still names it";
}

TEST_F(DownloadSessionTest, CancellingEndsWithCode999AndRemovesThePartialFile)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, body, {.chunk = 4096, .pause = 20ms}); });
    auto task = session.downloadTask(HttpRequest{.url = host.url("/pack.zip")});
    task->resume();
    ASSERT_TRUE(host.waitForRequests(1));
    task->cancel();
    auto done = recorder.waitForCompletion();
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->error.code, -999);
    EXPECT_TRUE(done.failure->resumeData.empty());
    EXPECT_FALSE(done.status);
    EXPECT_TRUE(partials().empty());
}

TEST_F(DownloadSessionTest, ResumeDataThatNamesNoUsablePartialFileFails)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, body); });
    auto outside = folder.write("elsewhere/test.partial-abc", "0123456789");
    auto wrongName = folder.write("other-file", "0123456789");
    auto shortFile = folder.write("test.partial-short", "0123");
    auto data = [&](const fs::path& partial) {
        return nlohmann::json{{"url", host.url("/pack.zip")}, {"validator", "\"v1\""}, {"partial", partial.string()}, {"length", 10}}
            .dump();
    };
    for (const std::string& resumeData : {std::string("garbage"), std::string(), data(outside), data(wrongName),
                                          data(shortFile), data(folder / "test.partial-missing")}) {
        SCOPED_TRACE(resumeData);
        auto done = run(session.downloadTask(resumeData));
        ASSERT_TRUE(done.failure);
        EXPECT_FALSE(isUrlError(done.failure->error, UrlError::cancelled));
        EXPECT_EQ(readFile(outside), "0123456789");
        EXPECT_EQ(readFile(wrongName), "0123456789");
    }
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(DownloadSessionTest, LeftoversGoButTheResumablePartialFileStays)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, body, {.dropAfter = 200000}); });
    std::string resumeData = dropped(host, 200000);
    auto kept = partials().at(0);
    auto leftover = folder.write("test.partial-crashed", "half a download");
    auto unrelated = folder.write("voicepack.resume", "not ours to remove");

    session.removeLeftovers(resumeData);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));

    session.removeLeftovers("");
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace pellora::test
