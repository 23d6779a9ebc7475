// Downloads into files against a real file host on 127.0.0.1: whole bodies,
// dropped connections and their resumption, hosts that ignore ranges or
// changed the file meanwhile, statuses other than 200, cancelling, bodies
// longer than allowed, and full disks (a small tmpfs of a private mount
// namespace, which needs root).

#include "platform/DownloadSession.h"

#include "support/FileServing.h"
#include "support/Poll.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <random>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same seed gives the same bytes on each run, so a failure can be repeated, and different
// seeds give bodies that cannot be mistaken for each other.
std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// The body without any length: it ends when the connection closes.
void serveWithoutLength(TestHttpServer::Exchange& exchange, std::string_view body)
{
    // Without a Content-Length or chunking the client cannot know the size beforehand. A send that
    // returns false ends the loop, as the client may hang up early on purpose.
    exchange.head(200, {{"ETag", "\"v1\""}});
    for (std::size_t sent = 0; sent < body.size(); sent += 65536)
        if (!exchange.send(body.substr(sent, 65536))) return;
}

// The body in chunks under a Content-Length that claims less: the chunks are
// what counts for the transfer, the claim is what the server declared.
void serveChunkedClaiming(TestHttpServer::Exchange& exchange, std::string_view body, std::size_t claimed)
{
    // In HTTP, Transfer-Encoding overrides Content-Length, so the client receives the whole body
    // and can compare it with the smaller claim.
    exchange.head(200, {{"ETag", "\"v1\""}, {"Transfer-Encoding", "chunked"}, {"Content-Length", std::to_string(claimed)}});
    for (std::size_t sent = 0; sent < body.size(); sent += 65536) {
        auto chunk = body.substr(sent, 65536);
        char size[32];
        // A chunk starts with its size in hexadecimal: a full piece of 65536 bytes is announced as
        // 10000.
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        if (!exchange.send(size) || !exchange.send(chunk) || !exchange.send("\r\n")) return;
    }
    // The chunk of size zero ends the body; without it the transfer would count as broken off.
    exchange.send("0\r\n\r\n");
}

// A tmpfs of `size` bytes, mounted in a mount namespace of its own and
// reached through that namespace's root: the rest of the machine never sees
// it. Held by a child process that does nothing else; gone with it.
class SmallVolume {
public:
    // The constructor returns once the child has reported through the pipe whether the mount
    // worked. On failure path_ stays empty, which callers must check before they use the volume.
    explicit SmallVolume(std::size_t size)
    {
        int ready[2];
        if (::pipe(ready) != 0) return;
        // Both strings are built before the fork, because the child of a process with several
        // threads must not allocate memory.
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        const std::string target = mountPoint_.path().string();
        child_ = ::fork();
        if (child_ == 0) {
            // Only calls that are safe between fork and exec.
            ::close(ready[0]);
            // Making the mounts private comes before mounting the tmpfs; otherwise the new mount
            // could propagate back to the namespace this one was copied from.
            char ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                      && ::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) == 0;
            (void)!::write(ready[1], &ok, 1);
            // The failed child stays a zombie until the destructor waits for it.
            if (!ok) ::_exit(1);
            // The namespace and its tmpfs last as long as this process, so it sleeps until the
            // destructor kills it.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so if the child dies without a word the read
        // returns 0 instead of blocking, and the volume counts as not made.
        char ok = 0;
        // The path leads through the child's view of the file system: for child 1234 and mount
        // point /tmp/x it is /proc/1234/root/tmp/x.
        if (child_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok) path_ = "/proc/" + std::to_string(child_) + "/root" + target;
        ::close(ready[0]);
    }
    ~SmallVolume()
    {
        // child_ is -1 when the pipe or the fork failed, and kill with -1 would signal every
        // process this one may signal.
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    // A copy would kill and wait for the same child a second time.
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Empty when it could not be made (not root, say).
    const fs::path& path() const { return path_; }
    std::int64_t freeBytes() const
    {
        struct statvfs volume {};
        ::statvfs(path_.c_str(), &volume);
        // f_bavail counts blocks in units of f_frsize, so the product is in bytes.
        return static_cast<std::int64_t>(volume.f_bavail * volume.f_frsize);
    }

private:
    // Removed after the destructor's body, when the child is gone. In this process's namespace the
    // directory was never mounted on and is still empty.
    TempDir mountPoint_;
    pid_t child_ = -1;
    fs::path path_;
};

// What the delegate was told, in order, and the finished file's contents and mode.
struct Transcript {
    // Pairs of bytes written so far and bytes expected in all.
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // Stays unset when the transfer ended without didFinishDownloading, which is how the tests
    // tell a failure from an HTTP answer.
    std::optional<int> status;
    std::string contents;
    unsigned mode = 0;
    bool inPartialFolder = false;
    bool completed = false;
    std::optional<DownloadFailure> failure;
};

// Turns the session's callbacks into a Transcript a test can wait for. The lock guards now_, which
// the callbacks fill and the test thread takes. It holds one transcript at a time, so transfers
// that share a recorder must run one after another.
class Recorder {
public:
    // The callbacks keep a pointer to this recorder, so it must outlive the sessions they are
    // given to.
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
                    // An answer such as 404 comes with a status but no file; contents and mode
                    // then keep their defaults.
                    if (file.empty()) return;
                    // The file has to be read inside the callback, because the session removes it
                    // once the delegate returns.
                    now_.contents = readFile(file);
                    struct stat info {};
                    ::stat(file.c_str(), &info);
                    now_.mode = info.st_mode & 0777;
                    now_.inPartialFolder = file.parent_path() == partialFolder;
                },
            .didComplete =
                [this](const std::optional<DownloadFailure>& failure) {
                    {
                        // The inner scope releases the lock before the notify, so the woken test
                        // thread does not run straight into it.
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
            // The process ends here because a transfer still running could go on writing into a
            // recorder and a folder that the test is about to destroy.
            ADD_FAILURE() << "the transfer never completed";
            std::abort();
        }
        // Taking the transcript also clears completed, without which the next wait would return at
        // once with old data.
        return std::exchange(now_, {});
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Transcript now_;
};

class DownloadSessionTest : public ::testing::Test {
protected:
    // Lists whatever is in the folder, whatever its prefix, so an empty result means that nothing
    // at all was left behind.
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
        // The host must drop the first connection it gets; a host that serves the whole body would
        // fail the checks below.
        auto first = run(session.downloadTask(HttpRequest{.url = host.url("/pack.zip")}));
        EXPECT_TRUE(first.failure && isUrlError(first.failure->error, UrlError::networkConnectionLost));
        // At least one byte must have arrived for there to be anything to resume. The upper bound
        // is not an equality, since bytes sent just before the drop may not reach the client.
        EXPECT_GE(first.progress.back().first, 1);
        EXPECT_LE(first.progress.back().first, static_cast<std::int64_t>(dropAfter));
        return first.failure ? first.failure->resumeData : "";
    }

    // A session of its own over `partialFolder` with the given limits.
    std::unique_ptr<DownloadSession> limitedSession(const fs::path& partialFolder, std::int64_t maxBodyBytes,
                                                    std::int64_t keepFreeBytes)
    {
        // A limit of 0 means none: the tests pass 0 for the ceiling and still receive bodies of
        // several megabytes. Transcripts arrive in the fixture's recorder, so waitForCompletion
        // and run work for this session too.
        return std::make_unique<DownloadSession>(DownloadSessionConfig{.partialFolder = partialFolder,
                                                                       .partialPrefix = "test.partial-",
                                                                       .maxBodyBytes = maxBodyBytes,
                                                                       .keepFreeBytes = keepFreeBytes},
                                                 recorder.delegate(partialFolder));
    }

    // The order of these members matters: session is built from folder and recorder, and being
    // declared after them it is destroyed before them.
    TempDir folder;
    Recorder recorder;
    DownloadSession session{DownloadSessionConfig{.headers = {{"User-Agent", "PelloraMac/voice-pack"}},
                                                  .partialFolder = folder.path(),
                                                  .partialPrefix = "test.partial-"},
                            recorder.delegate(folder.path())};
    // 3145745 bytes, which is 48 pieces of 65536 and one of 17, so a transfer also has to handle a
    // short last piece.
    const std::string body = randomBytes(3 * 1024 * 1024 + 17, 1);
};

TEST_F(DownloadSessionTest, AWholeBodyArrivesInAPrivateFileOfThePartialFolder)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, body); });
    auto done = run(session.downloadTask(HttpRequest{.url = host.url("/pack.zip")}));

    EXPECT_FALSE(done.failure);
    EXPECT_EQ(done.status, 200);
    // Compared through EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(done.contents == body);
    EXPECT_EQ(done.mode, 0600u);
    EXPECT_TRUE(done.inPartialFolder);
    ASSERT_FALSE(done.progress.empty());
    auto size = static_cast<std::int64_t>(body.size());
    // The last report must come at the very end, with written and expected both at the full
    // 3145745.
    EXPECT_EQ(done.progress.back(), std::make_pair(size, size));
    // Pairs compare by bytes written first, so sorted means that the count never went backwards.
    EXPECT_TRUE(std::is_sorted(done.progress.begin(), done.progress.end()));
    EXPECT_EQ(host.requests()[0].header("User-Agent"), "PelloraMac/voice-pack");
    EXPECT_TRUE(partials().empty()) << "the finished file is removed once the delegate returns";
}

// After a dropped connection the transfer resumes from saved data; how the
// host answers the ranged request decides what arrives, never a mix.
TEST_F(DownloadSessionTest, ADroppedTransferResumesWithoutCorruptingTheFile)
{
    // Different bytes and 1000 fewer of them, so a file joined from old and new content would show
    // in its size as well as in its bytes.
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
            // The first request is cut after 1048581 bytes, a third of the body. Later requests
            // get the behaviour the case describes.
            if (attempt++ == 0) serveFile(ex, body, {.dropAfter = body.size() / 3});
            else serveFile(ex, c.expected, c.second);
        });
        std::string resumeData = dropped(host, body.size() / 3);
        ASSERT_FALSE(resumeData.empty());
        EXPECT_EQ(partials().size(), 1u) << "the partial file stays for the resume";

        auto done = run(session.downloadTask(resumeData));
        EXPECT_FALSE(done.failure);
        // The delegate hears 200 also where the host sent only the missing range: it is given a
        // whole file and need not know how many requests that took.
        EXPECT_EQ(done.status, 200);
        EXPECT_TRUE(done.contents == c.expected) << "sizes " << done.contents.size() << " and " << c.expected.size();
        auto second = host.requests().at(1);
        EXPECT_GT(rangeStart(second).value_or(0), 0u);
        // The validator of the first answer makes the range conditional: a host whose file has
        // another ETag sends the whole new file, and the client must start over instead of
        // appending.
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
        // Whether a failure should carry resume data. That takes a validator and at least one
        // received byte, and each failing case here lacks one of them.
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
        // An answer with a status is not a failure, even a 404, so exactly one of the two is set.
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
        // The 503 concerns the host's state and not the file, so it must not cost the 500000 bytes
        // already fetched.
        if (attempt++ == 0) serveFile(ex, body, {.dropAfter = 500000});
        else serveFile(ex, body, {.status = 503});
    });
    std::string resumeData = dropped(host, 500000);
    auto done = run(session.downloadTask(resumeData));
    EXPECT_EQ(done.status, 503);
    EXPECT_FALSE(done.failure);
    EXPECT_EQ(partials().size(), 1u) << "the resume data still names it";
}

// A resume that gets no answer learns nothing against its data: the partial
// file and the resume data stay as they were. One that breaks off after its
// 206 keeps what arrived, with resume data for the longer file. A 416 says
// nothing is left after the range's start: the file is whole when the size it
// names is the file's, and of no use otherwise.
TEST_F(DownloadSessionTest, AResumeKeepsItsFileUnlessTheAnswerRefusesIt)
{
    const std::size_t size = body.size();
    enum class End { keptAsItWas, extended, finished, dropped };
    struct Case {
        const char* name;
        std::size_t firstBytes;  // what arrived before the first connection broke
        std::function<void(TestHttpServer::Exchange&)> answer;  // none: the host is down
        End end;
    } cases[] = {
        {"the host is down", size / 2, {}, End::keptAsItWas},
        {"a reset before the status line", size / 2, [](auto& ex) { ex.reset(); }, End::keptAsItWas},
        {"closed without a word", size / 2, [](auto&) {}, End::keptAsItWas},
        {"the rest breaks off after its 206", size / 3, [&](auto& ex) { serveFile(ex, body, {.dropAfter = size / 3}); },
         End::extended},
        {"416 naming the file's size", size, [&](auto& ex) { serveFile(ex, body); }, End::finished},
        {"416 naming another size", size,
         [&](auto& ex) { ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(size + 1)}}); }, End::dropped},
        {"416 naming no size", size, [](auto& ex) { ex.respond(416); }, End::dropped},
    };
    // A case that fails stops there; the next one still runs.
    auto check = [&](const Case& c) {
        int attempt = 0;
        // Held by pointer so that a case without an answer can take the host down between the two
        // transfers.
        auto host = std::make_unique<TestHttpServer>([&](auto& ex) {
            const int n = attempt++;
            // Chunked, because three cases drop only after all of the body's bytes. Under a
            // Content-Length that would be a complete transfer; here the final chunk is still
            // missing, so it counts as dropped.
            if (n == 0) serveFile(ex, body, {.dropAfter = c.firstBytes, .chunked = true});
            else if (n == 1) c.answer(ex);
            else serveFile(ex, body);
        });
        std::string resumeData = dropped(*host, c.firstBytes);
        ASSERT_FALSE(resumeData.empty());
        // With the host gone the resume cannot connect at all.
        if (!c.answer) host.reset();

        auto done = run(session.downloadTask(resumeData));
        if (host) {
            ASSERT_EQ(host->requests().size(), 2u);
            // The range must start exactly where the partial file ends: one byte earlier would
            // repeat a byte, one later would leave a gap.
            EXPECT_EQ(rangeStart(host->requests()[1]), c.firstBytes);
        }
        switch (c.end) {
        case End::keptAsItWas:
            ASSERT_TRUE(done.failure);
            EXPECT_EQ(done.failure->resumeData, resumeData);
            ASSERT_EQ(partials().size(), 1u);
            EXPECT_EQ(fs::file_size(partials()[0]), c.firstBytes);
            // This case rightly leaves its partial file, which has to go before the check for an
            // empty folder after the switch.
            session.removeLeftovers("");
            break;
        case End::extended: {
            ASSERT_TRUE(done.failure);
            ASSERT_EQ(partials().size(), 1u);
            // The file grew by a second third: 1048581 bytes and then 2097162. The third request
            // starts there and fetches the remaining 1048583.
            EXPECT_EQ(fs::file_size(partials()[0]), 2 * c.firstBytes);
            auto rest = run(session.downloadTask(done.failure->resumeData));
            EXPECT_EQ(rangeStart(host->requests().back()), 2 * c.firstBytes) << "the next task continues";
            EXPECT_FALSE(rest.failure);
            EXPECT_TRUE(rest.contents == body) << "sizes " << rest.contents.size() << " and " << size;
            break;
        }
        // The range started at the end of the file, so the 416 brought no bytes, yet the transfer
        // ends like an ordinary download with status 200 and the full contents.
        case End::finished:
            EXPECT_FALSE(done.failure);
            EXPECT_EQ(done.status, 200);
            EXPECT_TRUE(done.contents == body) << "sizes " << done.contents.size() << " and " << size;
            ASSERT_FALSE(done.progress.empty());
            EXPECT_EQ(done.progress.back(), (std::pair<std::int64_t, std::int64_t>(size, size)));
            break;
        case End::dropped:
            ASSERT_TRUE(done.failure);
            // Data that still named the discarded file would make the next resume fail again, so
            // none is given.
            EXPECT_TRUE(done.failure->resumeData.empty());
            EXPECT_FALSE(done.status);
            break;
        }
        EXPECT_TRUE(partials().empty());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        // A check that stopped at a failed assertion may have left its partial file, which would
        // disturb the next case.
        session.removeLeftovers("");
    }
}

TEST_F(DownloadSessionTest, CancellingEndsWithCode999AndRemovesThePartialFile)
{
    // 4096 bytes every 20ms: the body takes 769 pieces, or about 15 seconds, so the cancel arrives
    // while the transfer is still running.
    TestHttpServer host([&](auto& ex) { serveFile(ex, body, {.chunk = 4096, .pause = 20ms}); });
    auto task = session.downloadTask(HttpRequest{.url = host.url("/pack.zip")});
    task->resume();
    // Once the host has the request, the cancel meets a transfer under way and not a task still
    // waiting to start.
    ASSERT_TRUE(host.waitForRequests(1));
    task->cancel();
    auto done = recorder.waitForCompletion();
    ASSERT_TRUE(done.failure);
    EXPECT_EQ(done.failure->error.code, -999);
    EXPECT_TRUE(done.failure->resumeData.empty());
    EXPECT_FALSE(done.status);
    EXPECT_TRUE(partials().empty());
}

// What the application does as it quits: the transfer stops, its partial file
// stays, and the resume data it gives continues from there, not from the start.
TEST_F(DownloadSessionTest, ACancelThatKeepsTheResumeDataContinuesWhereItStopped)
{
    int attempt = 0;
    TestHttpServer host([&](auto& ex) {
        // Only the first request is slow. The resumed one is served at full speed.
        if (attempt++ == 0) serveFile(ex, body, {.chunk = 4096, .pause = 20ms});
        else serveFile(ex, body);
    });
    auto task = session.downloadTask(HttpRequest{.url = host.url("/pack.zip")});
    task->resume();
    ASSERT_TRUE(host.waitForRequests(1));
    // Five pieces of 4096 make 20480 bytes, so this takes around 100ms and leaves nearly all of
    // the body for the resume.
    ASSERT_TRUE(waitUntil([&] { return fs::file_size(partials().at(0)) >= 20000; }, 20s, 10ms));
    // Waits up to 10 seconds for the transfer to stop, since the resume data must match what
    // really reached the file.
    const std::string resumeData = task->cancelProducingResumeData(10s);
    ASSERT_FALSE(resumeData.empty());
    auto stopped = recorder.waitForCompletion();
    ASSERT_TRUE(stopped.failure);
    EXPECT_EQ(stopped.failure->error.code, -999);
    // The delegate and the caller must get the same data, so it does not matter which of the two
    // saves it.
    EXPECT_EQ(stopped.failure->resumeData, resumeData);
    EXPECT_EQ(partials().size(), 1u) << "the partial file stays for the resume";
    EXPECT_EQ(task->cancelProducingResumeData(10s), resumeData) << "asked again: the same end";

    auto done = run(session.downloadTask(resumeData));
    EXPECT_FALSE(done.failure);
    EXPECT_TRUE(done.contents == body);
    // The file held at least 20000 bytes before the cancel, so a lower start would mean that
    // received data was thrown away.
    EXPECT_GE(rangeStart(host.requests().at(1)).value_or(0), 20000u);
    EXPECT_TRUE(partials().empty());

    // A task that never began has nothing to give.
    EXPECT_EQ(session.downloadTask(HttpRequest{.url = host.url("/pack.zip")})->cancelProducingResumeData(1s), "");
}

TEST_F(DownloadSessionTest, ResumeDataThatNamesNoUsablePartialFileFails)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, body); });
    // The name has the right prefix, but the file lies in a subfolder and not in the partial
    // folder itself.
    auto outside = folder.write("elsewhere/test.partial-abc", "0123456789");
    // In the right folder, but without the prefix that marks the session's own files.
    auto wrongName = folder.write("other-file", "0123456789");
    // Right folder and prefix, but 4 bytes where the resume data claims 10.
    auto shortFile = folder.write("test.partial-short", "0123");
    // Builds resume data in the session's own form, differing only in the partial file it names,
    // so a refusal can only be due to that file.
    auto data = [&](const fs::path& partial) {
        return nlohmann::json{{"url", host.url("/pack.zip")}, {"validator", "\"v1\""}, {"partial", partial.string()}, {"length", 10}}
            .dump();
    };
    for (const std::string& resumeData : {std::string("garbage"), std::string(), data(outside), data(wrongName),
                                          data(shortFile), data(folder / "test.partial-missing")}) {
        SCOPED_TRACE(resumeData);
        auto done = run(session.downloadTask(resumeData));
        ASSERT_TRUE(done.failure);
        // A caller may treat cancelled as something the user asked for, so bad resume data must
        // not be reported that way.
        EXPECT_FALSE(isUrlError(done.failure->error, UrlError::cancelled));
        // Refusing the data must not delete or change the file it names, as that file does not
        // belong to the session.
        EXPECT_EQ(readFile(outside), "0123456789");
        EXPECT_EQ(readFile(wrongName), "0123456789");
    }
    // The data is refused before any connection is made.
    EXPECT_TRUE(host.requests().empty());
}

TEST_F(DownloadSessionTest, LeftoversGoButTheResumablePartialFileStays)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, body, {.dropAfter = 200000}); });
    std::string resumeData = dropped(host, 200000);
    auto kept = partials().at(0);
    // It has the session's prefix but no resume data names it, as after a crash.
    auto leftover = folder.write("test.partial-crashed", "half a download");
    // Without the prefix a file is not the session's to delete, even though it lies in the same
    // folder.
    auto unrelated = folder.write("voicepack.resume", "not ours to remove");

    session.removeLeftovers(resumeData);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(unrelated));

    // Empty resume data names nothing to keep, so the partial file spared above goes as well.
    session.removeLeftovers("");
    EXPECT_FALSE(fs::exists(kept));
}

// A body stops at the ceiling, or where it goes past its own declared
// length, and fails; nothing of it stays behind.
TEST_F(DownloadSessionTest, ABodyLongerThanAllowedStopsThereAndFails)
{
    const auto size = static_cast<std::int64_t>(body.size());
    struct Case {
        const char* name;
        std::function<void(TestHttpServer::Exchange&)> serve;
        // maxBodyBytes for the case; the 0 in one of them sets no ceiling, so only the declared
        // length can stop that body.
        std::int64_t ceiling;
        bool fails;
        std::int64_t mostWritten;  // what may reach the file before it stops
    } cases[] = {
        {"declared above the ceiling", [&](auto& ex) { serveFile(ex, body); }, size - 1, true, 0},
        {"no length, longer than the ceiling", [&](auto& ex) { serveWithoutLength(ex, body); }, 1 << 20, true, 1 << 20},
        {"longer than it declared", [&](auto& ex) { serveChunkedClaiming(ex, body, 1 << 20); }, 0, true, 1 << 20},
        {"no length, within the ceiling", [&](auto& ex) { serveWithoutLength(ex, body); }, size, false, size},
        {"declared exactly the ceiling", [&](auto& ex) { serveFile(ex, body); }, size, false, size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer host(c.serve);
        auto limited = limitedSession(folder.path(), c.ceiling, 0);
        auto done = run(limited->downloadTask(HttpRequest{.url = host.url("/pack.zip")}));
        if (c.fails) {
            ASSERT_TRUE(done.failure);
            // Both ways of being too long, past the ceiling and past the declared length, end in
            // the same error.
            EXPECT_TRUE(isUrlError(done.failure->error, UrlError::dataLengthExceedsMaximum)) << done.failure->error.message;
            EXPECT_TRUE(done.failure->resumeData.empty());
            EXPECT_FALSE(done.status);
        } else {
            EXPECT_FALSE(done.failure);
            EXPECT_TRUE(done.contents == body);
        }
        // Where the declared length is already too much, mostWritten is 0: the body is refused
        // before a byte is written. The others may write up to 1048576 bytes but not beyond.
        for (const auto& [written, expected] : done.progress) EXPECT_LE(written, c.mostWritten);
        EXPECT_TRUE(partials().empty()) << "removed at once";
    }
}

// Where the free space cannot be read (here the partial folder went away
// under the transfer), the failure says so, and not that the disk is full.
TEST_F(DownloadSessionTest, AFreeSpaceThatCannotBeReadIsNoFullDisk)
{
    TempDir outer;
    // A subfolder, so that it can be removed under the transfer while the TempDir around it stays
    // valid.
    const fs::path partialFolder = outer / "partial";
    fs::create_directories(partialFolder);
    std::promise<void> removed;
    auto folderGone = removed.get_future().share();
    TestHttpServer host([&, folderGone](auto& ex) {
        // The answer is held back until the folder is gone, so the session looks at the free space
        // too late to find it. The limit keeps the host from hanging if the test stops before
        // removing the folder.
        folderGone.wait_for(10s);
        serveFile(ex, body);
    });
    // A margin of one byte is enough to make the session look at the free space, and too small to
    // be the reason for a failure.
    auto limited = limitedSession(partialFolder, 0, 1);
    auto task = limited->downloadTask(HttpRequest{.url = host.url("/pack.zip")});
    task->resume();
    ASSERT_TRUE(host.waitForRequests(1));
    fs::remove_all(partialFolder);
    removed.set_value();

    auto done = recorder.waitForCompletion();
    ASSERT_TRUE(done.failure);
    // The error of the failed lookup itself is passed on, and not the cannotWriteToFile that a
    // full disk gives.
    EXPECT_EQ(done.failure->error.code, ENOENT);
    EXPECT_TRUE(done.failure->error.message.starts_with("无法读取磁盘空间")) << done.failure->error.message;
    EXPECT_TRUE(done.progress.empty() || done.progress.back().first == 0);
}

// On a volume that fills up the transfer fails with cannotWriteToFile before
// the margin is gone, or where the write itself fails, and gives the space back.
TEST_F(DownloadSessionTest, ADownloadStopsBeforeTheDiskIsFullAndGivesTheSpaceBack)
{
    // The 6 MiB body cannot fit on the 4 MiB volume, while the 2 MiB one leaves 2 MiB free, twice
    // the margin.
    constexpr std::int64_t kVolume = 4 << 20, kMargin = 1 << 20;
    const std::string large = randomBytes(6 * 1024 * 1024, 3);
    const std::string fits = randomBytes(2 * 1024 * 1024, 4);
    struct Case {
        const char* name;
        const std::string& payload;
        bool declared;          // with Content-Length
        std::int64_t margin;    // keepFreeBytes
        bool fails;
        bool writesNothing;     // refused on the declared length, before any byte
    } cases[] = {
        {"the declared length does not fit", large, true, kMargin, true, true},
        {"the declared length fits with the margin", fits, true, kMargin, false, false},
        {"no declared length: stops at the margin", large, false, kMargin, true, false},
        {"no margin: the write itself fails", large, false, 0, true, false},
        {"no declared length, fits with the margin", fits, false, kMargin, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new volume for each case, declared before the session so that it is destroyed after it
        // and the session never loses its folder.
        SmallVolume volume(kVolume);
        if (volume.path().empty()) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
        // The measured value is the baseline for the checks below, so they need not assume that
        // all of kVolume is usable.
        const std::int64_t emptyVolume = volume.freeBytes();
        TestHttpServer host([&](auto& ex) {
            if (c.declared) serveFile(ex, c.payload);
            else serveWithoutLength(ex, c.payload);
        });
        std::int64_t leastFree = emptyVolume;
        auto limited = limitedSession(volume.path(), 0, c.margin);
        auto done = run(limited->downloadTask(HttpRequest{.url = host.url("/pack.zip")}));
        if (c.fails) {
            ASSERT_TRUE(done.failure);
            EXPECT_TRUE(isUrlError(done.failure->error, UrlError::cannotWriteToFile)) << done.failure->error.message;
            EXPECT_EQ(done.failure->error.code, -3003);
            EXPECT_TRUE(done.failure->resumeData.empty());
            if (c.writesNothing) {
                EXPECT_TRUE(done.progress.empty() || done.progress.back().first == 0);
            }
            // What reached the file left the margin free.
            if (!done.progress.empty()) leastFree = emptyVolume - done.progress.back().first;
            EXPECT_GE(leastFree, c.margin);
        } else {
            EXPECT_FALSE(done.failure);
            EXPECT_TRUE(done.contents == c.payload);
        }
        EXPECT_TRUE(fs::is_empty(volume.path())) << "the partial file is removed at once";
        // Space comes back only when the file is both deleted and closed, so this also catches a
        // handle left open, which the empty folder would not show.
        EXPECT_EQ(volume.freeBytes(), emptyVolume);
    }
}

}  // namespace
}  // namespace pellora::test
