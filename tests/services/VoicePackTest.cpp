// The voice pack against a real file host on 127.0.0.1 serving real zip
// archives: its reports, resumption, cancelling, the manifest check, the merge
// into the models folder and the installed test.

#include "services/VoicePack.h"

#include "platform/CredentialStore.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "support/FileServing.h"
#include "support/NormalUser.h"
#include "support/PrefsStore.h"
#include "support/SmallVolume.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/TestModels.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <functional>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using State = VoicePack::State;
using Kind = ZipEntry::Kind;
using Json = nlohmann::json;

struct Report {
    State state;
    std::int64_t got;
    std::int64_t total;
    std::string err;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r)
{
    return out << VoicePack::rawName(r.state) << " " << r.got << "/" << r.total << " \"" << r.err << "\"";
}

void writeFile(const fs::path& file, const std::string& contents)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
}

// A file of `size` bytes that takes no room on disk.
void writeSparse(const fs::path& file, std::uintmax_t size)
{
    writeFile(file, "");
    fs::resize_file(file, size);
}

std::string manifest(const std::vector<std::pair<std::string, Json>>& files)
{
    Json list = Json::array();
    for (const auto& [path, bytes] : files) list.push_back({{"path", path}, {"bytes", bytes}});
    return Json{{"version", 1}, {"files", list}}.dump();
}

// A pack as the host publishes it: two recognition models and the offline voice.
std::vector<ZipEntry> goodPack()
{
    return {
        {.name = "manifest.json",
         .data = manifest({{"ggml-tiny.en.bin", 30000}, {"ggml-silero-v5.1.2.bin", 2000}, {"tts/kitten/voices.bin", 512}})},
        {.name = "ggml-tiny.en.bin", .data = wholeModelContainer(30000)},
        {.name = "ggml-silero-v5.1.2.bin", .size = 2000},
        {.name = "tts/", .kind = Kind::folder},
        {.name = "tts/kitten/", .kind = Kind::folder},
        {.name = "tts/kitten/model.fp32.onnx", .size = 4000},
        {.name = "tts/kitten/voices.bin", .size = 512},
        {.name = "tts/kitten/tokens.txt", .data = "a 1\n"},
        {.name = "tts/kitten/espeak-ng-data/phontab", .size = 100},
    };
}

// The same pack in a newer version: a larger recognition model.
std::vector<ZipEntry> newerPack()
{
    auto entries = goodPack();
    entries[0].data = manifest({{"ggml-tiny.en.bin", 40000}});
    entries[1].data = wholeModelContainer(40000);
    return entries;
}

class VoicePackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dispatch::adoptMainThread();
        // The finished archive waits in the temporary folder: this test's own.
        fs::create_directories(temporary);
        setenv("TMPDIR", temporary.c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }

    // `then` runs after each report is recorded, with the pack that made it.
    std::shared_ptr<VoicePack> makePack(std::function<void(VoicePack&, const Report&)> then = {})
    {
        auto made = std::make_shared<std::weak_ptr<VoicePack>>();
        auto pack = std::make_shared<VoicePack>(
            models, [this] { return address; },
            [this, made, then](State state, std::int64_t got, std::int64_t total, const std::string& err) {
                reports.push_back({state, got, total, err});
                if (auto self = made->lock(); self && then) then(*self, reports.back());
            });
        *made = pack;
        return pack;
    }

    // Writes `entries` as the archive the host serves.
    void publish(const std::vector<ZipEntry>& entries)
    {
        writeZip(dir / "published.zip", entries);
        archive = readFile(dir / "published.zip");
    }

    bool runUntilReport(State state, std::size_t atLeast = 1, std::chrono::seconds timeout = 20s)
    {
        return dispatch::runMainUntil(
            [&] {
                return std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.state == state; })
                       >= static_cast<std::ptrdiff_t>(atLeast);
            },
            timeout);
    }

    // Runs the main queue until everything queued so far, and what that queues in turn, has run.
    void drainMain()
    {
        for (int round = 0; round < 3; ++round) {
            bool done = false;
            dispatch::mainAsync([&] { done = true; });
            dispatch::runMainUntil([&] { return done; }, 5s);
        }
    }

    // What lies beside the models folder, by name, sorted.
    std::vector<std::string> besideModels()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(support)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // How the host serves the archive: slowly at the first request, so that a
    // test can act while it arrives, and at once after that.
    std::function<void(TestHttpServer::Exchange&)> slowAtFirst()
    {
        auto attempt = std::make_shared<std::atomic<int>>(0);
        return [this, attempt](TestHttpServer::Exchange& ex) {
            if ((*attempt)++ == 0) serveFile(ex, archive, {.chunk = 1024, .pause = 20ms});
            else serveFile(ex, archive);
        };
    }

    std::vector<std::string> temporaryFiles()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temporary)) names.push_back(entry.path().filename());
        return names;
    }

    TempDir dir;
    const fs::path support = dir / "Pellora";
    const fs::path models = support / "models";
    const fs::path temporary = dir / "tmp";
    std::string address;
    std::string archive;
    std::vector<Report> reports;
};

// --- the transfer ------------------------------------------------------------

TEST_F(VoicePackTest, ADownloadReportsProgressThenInstallsThePack)
{
    publish(goodPack());
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive, {.chunk = 8192}); });
    address = host.url("/download/voice-pack-v1.zip");
    auto pack = makePack();
    EXPECT_EQ(pack->state(), State::idle);

    pack->start();
    ASSERT_TRUE(runUntilReport(State::ready));
    auto size = static_cast<std::int64_t>(archive.size());
    EXPECT_EQ(reports.front(), (Report{State::downloading, 0, VoicePack::expectedArchiveSize, ""}));
    EXPECT_EQ(reports.back(), (Report{State::ready, size, size, ""}));
    EXPECT_EQ(reports[reports.size() - 2], (Report{State::installing, size, size, ""}));
    EXPECT_EQ(reports[reports.size() - 3], (Report{State::downloading, size, size, ""})) << "the last progress report";
    EXPECT_EQ(pack->mirror(), (Json{{"state", "ready"}, {"got", size}, {"total", size}, {"err", ""}}));
    EXPECT_EQ(host.requests().at(0).header("User-Agent"), "PelloraMac/voice-pack");
    EXPECT_EQ(host.requests().at(0).path, "/download/voice-pack-v1.zip");

    EXPECT_EQ(fs::file_size(models / "ggml-tiny.en.bin"), 30000u);
    EXPECT_EQ(readFile(models / "tts/kitten/tokens.txt"), "a 1\n");
    EXPECT_FALSE(fs::exists(models / "manifest.json"));
    EXPECT_FALSE(fs::exists(support / "models-staging"));
    EXPECT_FALSE(fs::exists(support / "voicepack.resume"));
    EXPECT_TRUE(temporaryFiles().empty()) << "the archive never was in the temporary folder";
    EXPECT_EQ(besideModels(), (std::vector<std::string>{"models", "voicepack-archive"}));
    EXPECT_TRUE(fs::is_empty(support / "voicepack-archive")) << "the archive is deleted after its unpacking";
    EXPECT_TRUE(VoicePack::isInstalled(models));

    pack->start();  // ready: nothing happens
    drainMain();
    EXPECT_EQ(reports.back().state, State::ready);
    EXPECT_EQ(host.requests().size(), 1u);
}

// A ready pack is fetched again only while part of it is missing: what the
// settings offer then must start, and a pack wholly in place is not fetched
// by a stray start.
TEST_F(VoicePackTest, AReadyPackIsFetchedAgainWhilePartOfItIsMissing)
{
    publish(goodPack());
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive); });
    address = host.url("/pack.zip");
    struct Case {
        const char* name;
        bool partMissing;   // as the caller sees it
        bool modelRemoved;  // since the state was taken
        bool fetched;
    } cases[] = {
        {"the whole pack in place", false, false, false},
        {"the caller misses a part (the offline voice)", true, false, true},
        {"the recognition model gone since", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        writeFile(models / "ggml-base.en.bin", wholeModelContainer());
        reports.clear();
        auto pack = makePack();
        ASSERT_EQ(pack->state(), State::ready);
        if (c.modelRemoved) fs::remove(models / "ggml-base.en.bin");
        const std::size_t before = host.requests().size();
        pack->start(c.partMissing);
        if (c.fetched) {
            ASSERT_TRUE(runUntilReport(State::ready));
            EXPECT_EQ(reports.front(), (Report{State::downloading, 0, VoicePack::expectedArchiveSize, ""}));
            EXPECT_EQ(host.requests().size(), before + 1);
            EXPECT_TRUE(fs::exists(models / "tts/kitten/tokens.txt"));
        } else {
            drainMain();
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(host.requests().size(), before);
        }
    }
}

// Quitting mid-download keeps the partial file and its resume data: the next
// launch's start asks only for the rest.
TEST_F(VoicePackTest, AQuitMidDownloadIsContinuedByTheNextLaunch)
{
    publish(goodPack());
    TestHttpServer host(slowAtFirst());
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->stopForQuit();  // nothing under way: nothing happens
    EXPECT_FALSE(fs::exists(support / "voicepack.resume"));
    pack->start();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !reports.empty() && reports.back().got >= 4096; }, 20s));
    pack->stopForQuit();
    EXPECT_TRUE(fs::exists(support / "voicepack.resume"));
    pack.reset();
    drainMain();

    reports.clear();
    auto next = makePack();
    next->start();
    ASSERT_TRUE(runUntilReport(State::ready));
    ASSERT_EQ(host.requests().size(), 2u);
    EXPECT_GE(rangeStart(host.requests()[1]).value_or(0), 4096u);
    EXPECT_EQ(host.requests()[1].header("If-Range"), "\"v1\"");
    EXPECT_EQ(fs::file_size(models / "ggml-tiny.en.bin"), 30000u);
    EXPECT_EQ(besideModels(), (std::vector<std::string>{"models", "voicepack-archive"}));
}

TEST_F(VoicePackTest, AnAddressThatIsNoHttpAddressFailsAtOnce)
{
    for (std::string text : {"ftp://example.com/pack.zip", "HTTP://127.0.0.1/pack.zip", "not an address", ""}) {
        SCOPED_TRACE(text);
        reports.clear();
        address = text;
        auto pack = makePack();
        pack->start();
        drainMain();
        EXPECT_EQ(reports, (std::vector<Report>{{State::error, 0, 0, "语音包地址无效：" + text}}));
    }
}

TEST_F(VoicePackTest, TheAddressComesFromThePreferenceTrimmedOrElseTheBuiltInOne)
{
    TestHttpServer host([](auto& ex) { ex.respond(404); });
    UserDefaults defaults{dir / "defaults.json"};
    CredentialStore credentials{dir / "credentials.json", CredentialStore::Backend::file};
    auto prefs = std::make_shared<PrefsStore>(defaults, credentials);
    auto pack = std::make_shared<VoicePack>(prefs, models, host.url("/built-in.zip"),
                                            [this](State state, std::int64_t got, std::int64_t total, const std::string& err) {
                                                reports.push_back({state, got, total, err});
                                            });
    struct Case {
        std::string preference;
        std::string path;
    } cases[] = {
        {"", "/built-in.zip"},
        {" \n\t", "/built-in.zip"},
        {"  " + host.url("/chosen.zip") + "\n", "/chosen.zip"},
    };
    for (const auto& c : cases) {
        prefs->set("voice_pack_url", c.preference);
        std::size_t before = reports.size();
        pack->start();
        ASSERT_TRUE(dispatch::runMainUntil([&] { return reports.size() > before && reports.back().state == State::error; }, 10s));
        EXPECT_EQ(host.requests().back().path, c.path);
        EXPECT_EQ(reports.back().err, "语音包下载失败：服务器返回 404");
    }
}

TEST_F(VoicePackTest, ADroppedConnectionEndsInErrorAndTheNextStartResumes)
{
    publish(goodPack());
    std::atomic<int> attempt = 0;
    TestHttpServer host([&](auto& ex) {
        if (attempt++ == 0) serveFile(ex, archive, {.dropAfter = archive.size() / 2});
        else serveFile(ex, archive);
    });
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error));
    EXPECT_EQ(reports.back(), (Report{State::error, 0, static_cast<std::int64_t>(archive.size()), "下载失败：网络连接已中断"}));
    EXPECT_TRUE(fs::exists(support / "voicepack.resume"));

    pack->start();
    ASSERT_TRUE(runUntilReport(State::ready));
    auto resumed = host.requests().at(1);
    EXPECT_EQ(rangeStart(resumed), archive.size() / 2);
    EXPECT_EQ(resumed.header("If-Range"), "\"v1\"");
    EXPECT_EQ(fs::file_size(models / "tts/kitten/model.fp32.onnx"), 4000u);
    EXPECT_FALSE(fs::exists(support / "voicepack.resume"));
}

// A new version names a new pack: what was saved for the old address is
// dropped, partial file and all, and the new pack is fetched from its first byte.
TEST_F(VoicePackTest, ResumeDataForAnotherAddressIsDropped)
{
    publish(goodPack());
    const std::string oldPack = archive;
    publish(newerPack());
    const std::string newPack = archive;
    TestHttpServer host([&](TestHttpServer::Exchange& ex) {
        if (ex.request().path == "/v1.zip") serveFile(ex, oldPack, {.dropAfter = oldPack.size() / 2});
        else serveFile(ex, newPack);
    });
    address = host.url("/v1.zip");
    auto pack = makePack();
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error));
    ASSERT_TRUE(fs::exists(support / "voicepack.resume"));
    pack.reset();
    drainMain();

    address = host.url("/v2.zip");
    reports.clear();
    auto next = makePack();
    next->start();
    ASSERT_TRUE(runUntilReport(State::ready));
    ASSERT_EQ(host.requests().size(), 2u);
    EXPECT_EQ(host.requests()[1].path, "/v2.zip");
    EXPECT_FALSE(rangeStart(host.requests()[1]).has_value());
    EXPECT_EQ(fs::file_size(models / "ggml-tiny.en.bin"), 40000u) << "the new pack";
    EXPECT_EQ(besideModels(), (std::vector<std::string>{"models", "voicepack-archive"}))
        << "no resume record, no partial file of the old pack";
}

// A resumed transfer that breaks off after the host sent part of the rest
// keeps what arrived: the saved part, now longer, and fresh resume data for
// it, as a first transfer that breaks off does. Only a saved part the host
// refuses (a 416 naming another size) or that is gone leads to a fresh
// transfer from the first byte, one and never more. Whatever ends in an
// error is continued by the next start.
TEST_F(VoicePackTest, AFailingResumeKeepsWhatArrivedOrRestartsOnceFromTheFirstByte)
{
    publish(goodPack());
    const std::size_t third = archive.size() / 3;
    struct Case {
        const char* name;
        std::function<void(TestHttpServer::Exchange&)> resumed;  // the answer; none: the saved part is gone
        bool freshFails;       // the transfer from the first byte breaks off too
        bool restarts;         // from the first byte
        State end;
        std::uintmax_t kept;   // bytes saved at the error
    } cases[] = {
        {"the rest breaks off after its 206", [&](auto& ex) { serveFile(ex, archive, {.dropAfter = third}); }, false,
         false, State::error, 2 * third},
        {"416 naming another size", [](auto& ex) { ex.respond(416, "", {{"Content-Range", "bytes */1000"}}); }, false,
         true, State::ready, 0},
        {"416 naming another size, the fresh transfer breaks off",
         [](auto& ex) { ex.respond(416, "", {{"Content-Range", "bytes */1000"}}); }, true, true, State::error, third},
        {"the saved part is gone", {}, false, true, State::ready, 0},
    };
    auto partialFiles = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(support))
            if (entry.path().filename().string().starts_with("voicepack.partial-")) found.push_back(entry.path());
        return found;
    };
    auto settled = [&] {
        return dispatch::runMainUntil(
            [&] { return !reports.empty() && (reports.back().state == State::ready || reports.back().state == State::error); },
            20s);
    };
    // A case that fails stops there; the next one still runs.
    auto check = [&](const Case& c) {
        fs::remove_all(support);
        reports.clear();
        std::atomic<int> attempt = 0;
        TestHttpServer host([&](TestHttpServer::Exchange& ex) {
            const int n = attempt++;
            if (n == 1 && c.resumed) c.resumed(ex);
            else if (n == 0 || (n == 2 && c.freshFails)) serveFile(ex, archive, {.dropAfter = third});
            else serveFile(ex, archive);
        });
        address = host.url("/pack.zip");
        auto pack = makePack();
        pack->start();
        ASSERT_TRUE(runUntilReport(State::error));
        const std::string record = readFile(support / "voicepack.resume");
        if (!c.resumed) fs::remove(partialFiles().at(0));

        reports.clear();
        pack->start();
        ASSERT_TRUE(settled());
        ASSERT_EQ(VoicePack::rawName(reports.back().state), VoicePack::rawName(c.end)) << reports.back();
        const auto requests = host.requests();
        ASSERT_EQ(requests.size(), (c.resumed ? 2u : 1u) + (c.restarts ? 1u : 0u));
        if (c.resumed) {
            EXPECT_EQ(rangeStart(requests[1]), third) << "the start resumed";
        }
        EXPECT_EQ(rangeStart(requests.back()).has_value(), !c.restarts) << "from the first byte or not";
        const auto freshReports = std::count_if(reports.begin(), reports.end(), [](const Report& r) {
            return r.state == State::downloading && r.got == 0;
        });
        EXPECT_EQ(freshReports, c.restarts ? 2 : 1) << "the start's report, and a restart's";
        if (c.end == State::error) {
            EXPECT_EQ(reports.back().err, "下载失败：网络连接已中断");
            EXPECT_NE(readFile(support / "voicepack.resume"), record) << "resume data for what is saved now";
            ASSERT_EQ(partialFiles().size(), 1u);
            EXPECT_EQ(fs::file_size(partialFiles()[0]), c.kept);
            reports.clear();
            pack->start();
            ASSERT_TRUE(settled());
            EXPECT_EQ(rangeStart(host.requests().back()), c.kept) << "the next start continues";
        }
        EXPECT_EQ(reports.back().state, State::ready) << reports.back();
        EXPECT_EQ(fs::file_size(models / "ggml-tiny.en.bin"), 30000u);
        EXPECT_EQ(besideModels(), (std::vector<std::string>{"models", "voicepack-archive"}))
            << "no resume record, no partial file";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// A saved download stays until the host itself refuses it. No answer to the
// request that resumes (the host down, a reset before the status line, a quit
// while the answer is awaited) leaves the record and the partial file as they
// were, and the next start asks for the rest again. A partial file that holds
// the whole pack already, which a 416 naming its size tells, is installed. An
// answer that refuses the saved part (another file, a 416 naming another
// size) starts over from the first byte.
TEST_F(VoicePackTest, ASavedDownloadIsKeptUntilTheHostRefusesIt)
{
    publish(goodPack());
    const std::string firstPack = archive;
    publish(newerPack());
    const std::string changedPack = archive;
    archive = firstPack;
    const std::size_t size = firstPack.size();

    enum class Resumed { answered, hostDown, quitWhileWaiting };
    enum class Then { keptForTheNextStart, installed, startedOver };
    struct Case {
        const char* name;
        bool wholeFirst;  // the first connection broke after the last byte, else halfway
        Resumed resumed;
        std::function<void(TestHttpServer::Exchange&)> answer;  // to the request that resumes
        Then then;
        std::uintmax_t modelBytes;  // of the pack installed at last
    } cases[] = {
        {"the host is down", false, Resumed::hostDown, {}, Then::keptForTheNextStart, 30000},
        {"a reset before the status line", false, Resumed::answered, [](auto& ex) { ex.reset(); },
         Then::keptForTheNextStart, 30000},
        {"a quit while the answer is awaited", false, Resumed::quitWhileWaiting, [](auto& ex) { ex.stall(); },
         Then::keptForTheNextStart, 30000},
        {"the whole pack had arrived: 416 naming its size", true, Resumed::answered,
         [&](auto& ex) { serveFile(ex, firstPack); }, Then::installed, 30000},
        {"the file changed meanwhile", false, Resumed::answered,
         [&](auto& ex) { serveFile(ex, changedPack, {.etag = "\"v2\""}); }, Then::installed, 40000},
        {"416 naming another size", true, Resumed::answered,
         [&](auto& ex) { ex.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(size - 1)}}); },
         Then::startedOver, 30000},
    };
    auto partialFiles = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(support))
            if (entry.path().filename().string().starts_with("voicepack.partial-")) found.push_back(entry.path());
        return found;
    };
    // A case that fails stops there; the next one still runs.
    auto check = [&](const Case& c) {
        fs::remove_all(support);
        reports.clear();
        std::atomic<int> attempt = 0;
        auto serve = [&](TestHttpServer::Exchange& ex) {
            const int n = attempt++;
            if (n == 0) serveFile(ex, archive, {.dropAfter = c.wholeFirst ? size : size / 2, .chunked = c.wholeFirst});
            else if (n == 1 && c.answer) c.answer(ex);
            else serveFile(ex, archive);
        };
        auto host = std::make_unique<TestHttpServer>(serve);
        const int port = host->port();
        address = host->url("/pack.zip");
        auto pack = makePack();
        pack->start();
        ASSERT_TRUE(runUntilReport(State::error)) << (reports.empty() ? Report{} : reports.back());
        const std::string record = readFile(support / "voicepack.resume");
        const auto partial = partialFiles();
        ASSERT_FALSE(record.empty());
        ASSERT_EQ(partial.size(), 1u);
        const auto arrived = fs::file_size(partial[0]);
        ASSERT_EQ(arrived, c.wholeFirst ? size : size / 2);

        if (c.resumed == Resumed::hostDown) {
            host.reset();
            attempt = 1;
        }
        reports.clear();
        pack->start();
        if (c.resumed == Resumed::quitWhileWaiting) {
            ASSERT_TRUE(host->waitForRequests(2));
            pack->stopForQuit();
            pack.reset();  // the application ends
            drainMain();
        }
        if (c.then == Then::keptForTheNextStart) {
            if (pack) {
                ASSERT_TRUE(runUntilReport(State::error)) << (reports.empty() ? Report{} : reports.back());
                EXPECT_TRUE(reports.back().err.starts_with("下载失败：")) << reports.back();
                EXPECT_EQ(reports.size(), 2u) << "no fresh transfer from the first byte; last " << reports.back();
            }
            EXPECT_EQ(readFile(support / "voicepack.resume"), record);
            EXPECT_EQ(partialFiles(), partial);
            EXPECT_EQ(fs::exists(partial[0]) ? fs::file_size(partial[0]) : 0, arrived);
            if (!host) host = std::make_unique<TestHttpServer>(serve, TestHttpServer::Options{.port = port});
            if (!pack) pack = makePack();  // the next launch
            reports.clear();
            pack->start();
        }
        ASSERT_TRUE(runUntilReport(State::ready)) << (reports.empty() ? Report{} : reports.back());
        const auto requests = host->requests();
        if (c.then == Then::keptForTheNextStart) {
            EXPECT_EQ(rangeStart(requests.back()), arrived) << "the next start continues";
        }
        if (c.then == Then::installed) {
            EXPECT_EQ(requests.size(), 2u) << "nothing asked for after the answer to the resume";
        }
        if (c.then == Then::startedOver) {
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_FALSE(rangeStart(requests[2]).has_value()) << "from the first byte";
        }
        EXPECT_EQ(fs::file_size(models / "ggml-tiny.en.bin"), c.modelBytes);
        EXPECT_EQ(besideModels(), (std::vector<std::string>{"models", "voicepack-archive"}))
            << "no resume record, no partial file";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

TEST_F(VoicePackTest, AStatusOtherThan200FailsAndLeavesTheResumeFileAlone)
{
    publish(goodPack());
    std::atomic<int> attempt = 0;
    TestHttpServer host([&](auto& ex) {
        if (attempt++ == 0) serveFile(ex, archive, {.dropAfter = archive.size() / 2});
        else serveFile(ex, archive, {.status = 404});
    });
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error));
    std::string saved = readFile(support / "voicepack.resume");
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error, 2));
    EXPECT_EQ(reports.back().err, "语音包下载失败：服务器返回 404");
    EXPECT_EQ(readFile(support / "voicepack.resume"), saved);
}

TEST_F(VoicePackTest, CancelStopsTheTransferAndTheNextStartBeginsAfresh)
{
    publish(goodPack());
    TestHttpServer host(slowAtFirst());
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->cancel();  // idle: nothing happens
    pack->start();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return reports.size() >= 2; }, 10s)) << "a progress report";
    pack->cancel();
    EXPECT_EQ(pack->state(), State::idle);
    pack->start();
    ASSERT_TRUE(runUntilReport(State::ready));

    auto idle = std::find_if(reports.begin(), reports.end(), [](const Report& r) { return r.state == State::idle; });
    ASSERT_NE(idle, reports.end());
    EXPECT_EQ(*idle, (Report{State::idle, 0, VoicePack::expectedArchiveSize, ""}));
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.state == State::error; }), 0)
        << "the cancelled transfer's end says nothing";
    EXPECT_FALSE(rangeStart(host.requests().at(1)).has_value());
    EXPECT_EQ(besideModels(), (std::vector<std::string>{"models", "voicepack-archive"})) << "no partial file is left";
}

// A pack that takes a moment to unpack: enough files that a cancel made as
// soon as "installing" arrives finds the unpacking still running.
std::vector<ZipEntry> slowPack()
{
    std::vector<ZipEntry> entries = {{.name = "ggml-tiny.en.bin", .data = wholeModelContainer(30000)}};
    for (int i = 0; i < 600; ++i) entries.push_back({.name = "tts/kitten/espeak-ng-data/" + std::to_string(i), .size = 8000});
    return entries;
}

// A cancel stops the unpacking: nothing is installed, the state ends idle
// and nothing is reported after it, also not by the unpacking's own end.
TEST_F(VoicePackTest, ACancelDuringTheInstallationInstallsNothing)
{
    publish(slowPack());
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive); });
    address = host.url("/pack.zip");
    auto pack = makePack([](VoicePack& self, const Report& report) {
        if (report.state == State::installing) self.cancel();
    });
    pack->start();
    ASSERT_TRUE(runUntilReport(State::idle));
    ASSERT_TRUE(dispatch::runMainUntil([&] { return !fs::exists(support / "models-staging") && fs::is_empty(pack->archiveDir()); }, 20s))
        << "the unpacking ends and clears up after itself";
    drainMain();
    EXPECT_EQ(reports.back(), (Report{State::idle, 0, VoicePack::expectedArchiveSize, ""}));
    EXPECT_EQ(pack->state(), State::idle);
    EXPECT_FALSE(fs::exists(models)) << "nothing was installed";
}

// The end of an older transfer or unpacking never touches a newer one: a
// cancel at the last progress report, or during the unpacking, then a new
// start, ends in exactly one "ready", from the second transfer.
TEST_F(VoicePackTest, TheEndsOfACancelledAttemptNeverReachTheNextOne)
{
    publish(slowPack());
    for (State cancelAt : {State::downloading, State::installing}) {
        SCOPED_TRACE(VoicePack::rawName(cancelAt));
        fs::remove_all(support);
        reports.clear();
        TestHttpServer host([&](auto& ex) { serveFile(ex, archive); });
        address = host.url("/pack.zip");
        bool cancelled = false;
        auto pack = makePack([&](VoicePack& self, const Report& report) {
            bool finished = report.state == State::downloading && report.got == static_cast<std::int64_t>(archive.size());
            if (!cancelled && report.state == cancelAt && (report.state == State::installing || finished)) {
                cancelled = true;
                self.cancel();
                self.start();
            }
        });
        pack->start();
        ASSERT_TRUE(runUntilReport(State::ready));
        drainMain();
        ASSERT_TRUE(dispatch::runMainUntil([&] { return !fs::exists(support / "models-staging"); }, 20s));
        drainMain();
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.state == State::ready; }), 1);
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.state == State::error; }), 0);
        auto idle = std::find_if(reports.begin(), reports.end(), [](const Report& r) { return r.state == State::idle; });
        ASSERT_NE(idle, reports.end());
        EXPECT_EQ(*std::next(idle), (Report{State::downloading, 0, VoicePack::expectedArchiveSize, ""}))
            << "after the cancel, the new start's report comes first";
        EXPECT_EQ(host.requests().size(), 2u);
        EXPECT_EQ(reports.back().state, State::ready);
        EXPECT_EQ(fs::file_size(models / "ggml-tiny.en.bin"), 30000u);
        EXPECT_TRUE(fs::is_empty(pack->archiveDir()));
    }
}

// A resumed transfer that fails while a cancel is being handled is not
// restarted from the first byte behind the cancel's back.
TEST_F(VoicePackTest, ATransferThatFailsDuringACancelIsNotRestarted)
{
    publish(goodPack());
    std::atomic<int> attempt = 0;
    TestHttpServer host([&](auto& ex) {
        // The second answer: the connection closes without a word.
        if (attempt++ == 0) serveFile(ex, archive, {.dropAfter = archive.size() / 2});
    });
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error));
    pack->start();  // from the resume data; the host drops it at once
    // The failure is on its way to the main queue, which does not run meanwhile.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (host.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(host.requests().size(), 2u);
    std::this_thread::sleep_for(300ms);
    pack->cancel();
    drainMain();
    std::this_thread::sleep_for(200ms);
    drainMain();
    EXPECT_EQ(host.requests().size(), 2u) << "no new transfer from the first byte";
    EXPECT_EQ(reports.back(), (Report{State::idle, 0, VoicePack::expectedArchiveSize, ""}));
    EXPECT_EQ(pack->state(), State::idle);
}

// The finished archive never goes through the temporary folder, which may
// be a small tmpfs or missing altogether.
TEST_F(VoicePackTest, TheFinishedArchiveStaysOnTheModelsVolume)
{
    publish(goodPack());
    setenv("TMPDIR", (dir / "missing").c_str(), 1);
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive); });
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->start();
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return !reports.empty() && (reports.back().state == State::ready || reports.back().state == State::error); }, 20s));
    EXPECT_EQ(reports.back().state, State::ready) << reports.back().err;
    EXPECT_EQ(pack->archiveDir(), support / "voicepack-archive");
    EXPECT_EQ((fs::status(pack->archiveDir()).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(pack->archiveDir())) << "the archive is deleted after its unpacking";
}

// What a crash or a kill left behind goes when the pack object is made: old
// archives, the staging folder, and partial files when no resume record
// names one. Everything else stays, the user's own files in the temporary
// folder too, whatever they are called.
TEST_F(VoicePackTest, LeftoversOfACrashAreRemovedAtTheNextStart)
{
    struct Case {
        const char* name;
        bool resumeRecord;
    } cases[] = {{"no resume record", false}, {"a resume record", true}};
    const std::string model = wholeModelContainer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        fs::remove_all(temporary);
        writeFile(support / "models-staging/ggml-tiny.en.bin", "half");
        writeFile(support / "voicepack-archive/voice-pack-0A1B.zip", "zip");
        writeFile(temporary / "voice-pack-v1.zip", "a pack downloaded by hand");
        writeFile(temporary / "voice-pack-0A1B.zip", "a name like the archive's");
        writeFile(temporary / "other.zip", "someone else's");
        writeFile(support / "voicepack.partial-AbC123", "partial");
        writeFile(models / "ggml-base.bin", model);
        if (c.resumeRecord) writeFile(support / "voicepack.resume", "{}");
        auto pack = makePack();
        EXPECT_FALSE(fs::exists(support / "models-staging"));
        EXPECT_TRUE(fs::is_empty(support / "voicepack-archive"));
        auto inTemporary = temporaryFiles();
        std::sort(inTemporary.begin(), inTemporary.end());
        EXPECT_EQ(inTemporary, (std::vector<std::string>{"other.zip", "voice-pack-0A1B.zip", "voice-pack-v1.zip"}));
        EXPECT_EQ(fs::exists(support / "voicepack.partial-AbC123"), c.resumeRecord)
            << "with a record, the download client decides at the next transfer";
        EXPECT_EQ(readFile(models / "ggml-base.bin"), model);
        EXPECT_EQ(pack->state(), State::ready);
    }
}

// Without the instance lock another instance may be downloading into the same
// folder: nothing of it is removed, no transfer begins, and the reason is the
// error the page shows, from the first state on.
TEST_F(VoicePackTest, WithoutTheInstanceLockItTouchesNoFileAndSaysWhy)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive); });
    address = host.url("/pack.zip");
    publish(goodPack());
    const std::string why = "无法打开 /data/Pellora/instance.lock: Is a directory";
    const std::string text = "语音包已停用：无法锁定数据文件夹（" + why +
                             "），为免与同时运行的另一个佩洛拉互相删掉下载的文件，这次不下载也不安装语音包。"
                             "请检查这个文件夹，然后重新启动佩洛拉。";
    struct Case {
        const char* name;
        bool installed;
        State first;
    } cases[] = {{"nothing installed", false, State::error}, {"a pack installed", true, State::ready}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        reports.clear();
        writeFile(support / "models-staging/ggml-tiny.en.bin", "an unpacking under way");
        writeFile(support / "voicepack-archive/voice-pack-0A1B.zip", "a finished download");
        writeFile(support / "voicepack.partial-AbC123", "a download under way");
        if (c.installed) writeFile(models / "ggml-base.bin", wholeModelContainer());
        const auto before = besideModels();
        auto pack = std::make_shared<VoicePack>(
            models, [this] { return address; },
            [this](State state, std::int64_t got, std::int64_t total, const std::string& err) {
                reports.push_back({state, got, total, err});
            },
            why);
        EXPECT_EQ(pack->state(), c.first);
        EXPECT_EQ(pack->mirror()["err"], c.installed ? "" : text);
        pack->start(/*partMissing=*/true);
        drainMain();
        EXPECT_EQ(reports, (std::vector<Report>{{State::error, 0, 0, text}}));
        pack->refreshFromDisk();
        EXPECT_EQ(pack->state(), c.first);
        EXPECT_EQ(besideModels(), before);
        EXPECT_EQ(readFile(support / "voicepack.partial-AbC123"), "a download under way");
        EXPECT_EQ(readFile(support / "models-staging/ggml-tiny.en.bin"), "an unpacking under way");
        EXPECT_TRUE(host.requests().empty());
    }
}

TEST_F(VoicePackTest, ItsOperationsRunOnTheMainThreadOnly)
{
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    auto pack = makePack();
    EXPECT_DEATH(std::thread([&] { pack->start(); }).join(), "must run on the main thread");
    EXPECT_DEATH(std::thread([&] { pack->cancel(); }).join(), "must run on the main thread");
#endif
}

TEST_F(VoicePackTest, RefreshDerivesTheStateFromDiskAndKeepsTheErrorText)
{
    TestHttpServer host([](auto& ex) { ex.respond(500); });
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error));
    pack->refreshFromDisk();
    EXPECT_EQ(pack->state(), State::idle);
    EXPECT_EQ(pack->errText(), "语音包下载失败：服务器返回 500");
    // A damaged model is no installed pack: the settings keep offering it.
    writeFile(models / "ggml-base.bin", wholeModelContainer().substr(0, 100));
    pack->refreshFromDisk();
    EXPECT_EQ(pack->state(), State::idle);
    writeFile(models / "ggml-tiny.bin", wholeModelContainer());
    pack->refreshFromDisk();
    EXPECT_EQ(pack->state(), State::ready);
    EXPECT_EQ(pack->mirror()["err"], "语音包下载失败：服务器返回 500");
    auto reportsBefore = reports.size();
    drainMain();
    EXPECT_EQ(reports.size(), reportsBefore) << "a refresh reports nothing itself";
}

// --- the installer -----------------------------------------------------------

struct InstallCase {
    const char* name;
    std::vector<ZipEntry> entries;
    std::function<void(const fs::path& models, const fs::path& outside)> before;
    std::optional<std::string> error;  // none: ready
    std::function<void(const fs::path& models, const fs::path& outside)> after;
};

std::vector<ZipEntry> with(std::vector<ZipEntry> entries, std::vector<ZipEntry> more)
{
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

std::vector<ZipEntry> withoutManifest(std::string replacement = {})
{
    auto entries = goodPack();
    if (replacement.empty()) entries.erase(entries.begin());
    else entries.front().data = replacement;
    return entries;
}

auto nothing = [](const fs::path&, const fs::path&) {};

TEST_F(VoicePackTest, TheInstallerChecksTheManifestAndMergesIntoTheModelsFolder)
{
    const InstallCase cases[] = {
        {"no manifest", withoutManifest(), nothing, std::nullopt,
         [](const fs::path& m, const fs::path&) { EXPECT_TRUE(fs::exists(m / "tts/kitten/voices.bin")); }},
        {"a manifest that is no JSON", withoutManifest("{not json"), nothing, std::nullopt, nothing},
        {"a manifest of another shape", withoutManifest(R"({"files": {"path": "x", "bytes": 1}})"), nothing,
         std::nullopt, nothing},
        {"an entry without bytes, another not an object",
         withoutManifest(R"({"files": [{"path": "ggml-tiny.en.bin"}, 7, {"path": "x", "bytes": 1}]})"), nothing,
         std::nullopt, nothing},
        {"an entry without bytes is skipped",
         withoutManifest(R"({"files": [{"path": "ggml-tiny.en.bin"}, {}, {"path": "ggml-tiny.en.bin", "bytes": 30000.0}]})"),
         nothing, std::nullopt, nothing},
        {"a size mismatch leaves the models folder untouched",
         withoutManifest(manifest({{"tts/kitten/voices.bin", 512}, {"ggml-tiny.en.bin", 29999}})),
         [](const fs::path& m, const fs::path&) { writeFile(m / "ggml-silero-v5.1.2.bin", "old"); },
         "语音包不完整（ggml-tiny.en.bin 应为 29999 字节，实际 30000）",
         [](const fs::path& m, const fs::path&) {
             EXPECT_EQ(readFile(m / "ggml-silero-v5.1.2.bin"), "old");
             EXPECT_FALSE(fs::exists(m / "tts"));
         }},
        {"a file missing from the archive", withoutManifest(manifest({{"ggml-small.en.bin", 100}})), nothing,
         "语音包不完整（ggml-small.en.bin 应为 100 字节，实际 -1）", nothing},
        {"bytes of -1 match a file that cannot be read", withoutManifest(manifest({{"absent.bin", -1}})), nothing,
         std::nullopt, nothing},
        // A manifest names files of the pack only; one that names any other
        // refuses the pack, without a word about the file it names.
        {"a manifest path that is absolute", withoutManifest(manifest({{"/etc/passwd", 1}})), nothing,
         "语音包不完整（清单里的路径“/etc/passwd”不在语音包内）",
         [](const fs::path& m, const fs::path&) { EXPECT_FALSE(fs::exists(m)); }},
        {"a manifest path that climbs out",
         withoutManifest(manifest({{"ggml-tiny.en.bin", 30000}, {"../../etc/hostname", 1}})), nothing,
         "语音包不完整（清单里的路径“../../etc/hostname”不在语音包内）",
         [](const fs::path& m, const fs::path&) { EXPECT_FALSE(fs::exists(m)); }},
        {"a manifest path that climbs out on its way", withoutManifest(manifest({{"tts/../../outside", 1}})), nothing,
         "语音包不完整（清单里的路径“tts/../../outside”不在语音包内）", nothing},
        {"a manifest path outside the pack in an entry that is not compared",
         withoutManifest(R"({"files": [{"path": "/etc/hostname"}]})"), nothing,
         "语音包不完整（清单里的路径“/etc/hostname”不在语音包内）", nothing},
        {"a manifest path that names the pack itself", withoutManifest(manifest({{".", -1}})), nothing,
         "语音包不完整（清单里的路径“.”不在语音包内）", nothing},
        {"a manifest path that stays inside on its way", withoutManifest(manifest({{"tts/../ggml-tiny.en.bin", 30000}})),
         nothing, std::nullopt, nothing},
        {"an archive holding only its manifest", {{.name = "manifest.json", .data = "{}"}}, nothing,
         "语音包里没有可用的语音模型，未安装", [](const fs::path& m, const fs::path&) { EXPECT_FALSE(fs::exists(m)); }},
        {"an empty archive", {}, nothing, "语音包里没有可用的语音模型，未安装", nothing},
        {"unrelated files only",
         {{.name = "readme.txt", .data = "hello"}, {.name = "docs/small.bin", .size = 1000}},
         [](const fs::path& m, const fs::path&) { writeFile(m / "mine.txt", "mine"); },
         "语音包里没有可用的语音模型，未安装",
         [](const fs::path& m, const fs::path&) {
             EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m), {}), std::vector<fs::path>{m / "mine.txt"});
         }},
        {"a zip bomb stops early", {{.name = "ggml-tiny.bin", .zeros = 16 << 20}}, nothing,
         "解压失败：ggml-tiny.bin: Compression ratio is too high\n",
         [](const fs::path& m, const fs::path&) { EXPECT_FALSE(fs::exists(m)); }},
        {"a name that differs from the manifest's only in case",
         with(goodPack(), {{.name = "Manifest.json", .data = "{}"}}), nothing, std::nullopt,
         [](const fs::path& m, const fs::path&) {
             EXPECT_TRUE(fs::exists(m / "Manifest.json"));
             EXPECT_FALSE(fs::exists(m / "manifest.json"));
         }},
        {"an existing tts folder is merged",
         goodPack(),
         [](const fs::path& m, const fs::path&) {
             writeFile(m / "tts/kitten/tokens.txt", "old tokens");
             writeFile(m / "tts/kitten/mine.txt", "stays");
         },
         std::nullopt,
         [](const fs::path& m, const fs::path&) {
             EXPECT_EQ(readFile(m / "tts/kitten/tokens.txt"), "a 1\n");
             EXPECT_EQ(readFile(m / "tts/kitten/mine.txt"), "stays");
         }},
        {"a folder where the archive has a file is replaced",
         goodPack(),
         [](const fs::path& m, const fs::path&) { writeFile(m / "ggml-silero-v5.1.2.bin/inner.txt", "x"); },
         std::nullopt,
         [](const fs::path& m, const fs::path&) { EXPECT_EQ(fs::file_size(m / "ggml-silero-v5.1.2.bin"), 2000u); }},
        // The merge takes the pack's top level in the order the file system
        // lists it, which differs between file systems: the models that came
        // before the folder stay, whole; those after it never arrive.
        {"a file where the archive has a folder fails",
         goodPack(),
         [](const fs::path& m, const fs::path&) { writeFile(m / "tts", "a file"); },
         "创建文件夹“tts”失败：Not a directory",
         [](const fs::path& m, const fs::path&) {
             EXPECT_EQ(readFile(m / "tts"), "a file");
             for (auto [name, size] : {std::pair{"ggml-tiny.en.bin", 30000u}, {"ggml-silero-v5.1.2.bin", 2000u}}) {
                 std::error_code absent;
                 const auto merged = fs::file_size(m / name, absent);
                 if (!absent) {
                     EXPECT_EQ(merged, size) << name << " was merged before the failure and stays whole";
                 }
             }
         }},
        {"a link in the models folder is never followed out of it",
         goodPack(),
         [](const fs::path& m, const fs::path& outside) {
             fs::create_directories(m);
             fs::create_directory_symlink(outside, m / "tts");
         },
         std::nullopt,
         [](const fs::path& m, const fs::path& outside) {
             EXPECT_TRUE(fs::is_empty(outside));
             EXPECT_FALSE(fs::is_symlink(m / "tts"));
             EXPECT_TRUE(fs::exists(m / "tts/kitten/voices.bin"));
         }},
        {"a parent-folder entry", with(goodPack(), {{.name = "../../escaped.bin", .data = "x"}}), nothing,
         "解压失败：../../escaped.bin: Path contains '..'\n",
         [](const fs::path& m, const fs::path&) { EXPECT_FALSE(fs::exists(m)); }},
        {"an absolute entry", with(goodPack(), {{.name = "/etc/pellora-escaped", .data = "x"}}), nothing,
         "解压失败：/etc/pellora-escaped: Path is absolute\n",
         [](const fs::path&, const fs::path&) { EXPECT_FALSE(fs::exists("/etc/pellora-escaped")); }},
        {"link entries are skipped",
         with(goodPack(), {{.name = "evil", .data = "/etc", .kind = Kind::symlink},
                           {.name = "tts/kitten/passwd", .data = "/etc/passwd", .kind = Kind::symlink}}),
         nothing, std::nullopt,
         [](const fs::path& m, const fs::path&) {
             EXPECT_FALSE(fs::exists(fs::symlink_status(m / "evil")));
             EXPECT_FALSE(fs::exists(fs::symlink_status(m / "tts/kitten/passwd")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        const fs::path outside = dir / "outside";
        fs::remove_all(outside);
        fs::create_directories(outside);
        reports.clear();
        c.before(models, outside);
        publish(c.entries);
        TestHttpServer host([&](auto& ex) { serveFile(ex, archive); });
        address = host.url("/pack.zip");
        auto pack = makePack();
        pack->start();
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] { return !reports.empty() && (reports.back().state == State::ready || reports.back().state == State::error); },
            20s));
        if (c.error) {
            EXPECT_EQ(reports.back().state, State::error);
            EXPECT_EQ(reports.back().err, *c.error);
        } else {
            EXPECT_EQ(reports.back(), (Report{State::ready, reports.back().total, reports.back().total, ""}));
        }
        EXPECT_FALSE(fs::exists(support / "models-staging"));
        EXPECT_TRUE(temporaryFiles().empty());
        EXPECT_FALSE(fs::exists(models / "manifest.json"));
        c.after(models, outside);
    }
}

TEST_F(VoicePackTest, AFailedInstallationKeepsTheResumeFile)
{
    publish(withoutManifest(manifest({{"ggml-tiny.en.bin", 1}})));
    std::atomic<int> attempt = 0;
    TestHttpServer host([&](auto& ex) {
        if (attempt++ == 0) serveFile(ex, archive, {.dropAfter = 1000});
        else serveFile(ex, archive, {.honourRange = false});
    });
    address = host.url("/pack.zip");
    auto pack = makePack();
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error));
    pack->start();
    ASSERT_TRUE(runUntilReport(State::error, 2));
    EXPECT_TRUE(reports.back().err.starts_with("语音包不完整（"));
    EXPECT_TRUE(fs::exists(support / "voicepack.resume"));
}

// --- read-only trees, as a normal user (root may empty any folder) ----------------

// The good pack as zipped from a read-only tree: folders 0555, files 0444.
std::vector<ZipEntry> readOnly(std::vector<ZipEntry> entries)
{
    for (auto& entry : entries) entry.mode = entry.kind == Kind::folder ? 0555 : 0444;
    return entries;
}

// Takes the owner's write permission from every file and folder of `folder`, itself included.
void makeReadOnly(const fs::path& folder)
{
    std::vector<fs::path> items{folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) items.push_back(entry.path());
    // Deepest first: a folder closed before its contents would keep them as they are.
    for (auto item = items.rbegin(); item != items.rend(); ++item)
        fs::permissions(*item, fs::is_directory(*item) ? fs::perms(0555) : fs::perms(0444));
}

// Installs `entries` as a finished download; the state the unpacking ends in.
Report installArchive(VoicePack& pack, std::vector<Report>& reports, const std::vector<ZipEntry>& entries)
{
    const fs::path archive = pack.archiveDir() / "voice-pack-TEST.zip";
    fs::create_directories(archive.parent_path());
    writeZip(archive, entries);
    const std::size_t before = reports.size();
    pack.installZip(archive);
    const bool ended = dispatch::runMainUntil(
        [&] { return reports.size() > before && reports.back().state != State::installing; }, 20s);
    return ended ? reports.back() : Report{State::installing, 0, 0, "the unpacking never ended"};
}

// A pack zipped from a read-only tree installs whole, and a failed
// installation of one leaves nothing that keeps the next from working.
TEST_F(VoicePackTest, AReadOnlyPackInstallsWholeAndItsFailureBlocksNoLaterInstall)
{
    if (rerunAsNormalUser()) return;
    auto pack = makePack();
    const Report failed = installArchive(*pack, reports, readOnly(withoutManifest(manifest({{"ggml-tiny.en.bin", 1}}))));
    EXPECT_EQ(failed, (Report{State::error, failed.got, failed.total, "语音包不完整（ggml-tiny.en.bin 应为 1 字节，实际 30000）"}));
    EXPECT_FALSE(fs::exists(support / "models-staging"));

    const Report installed = installArchive(*pack, reports, readOnly(goodPack()));
    EXPECT_EQ(installed, (Report{State::ready, installed.got, installed.total, ""}));
    for (const auto* file : {"ggml-tiny.en.bin", "ggml-silero-v5.1.2.bin", "tts/kitten/model.fp32.onnx",
                             "tts/kitten/voices.bin", "tts/kitten/tokens.txt", "tts/kitten/espeak-ng-data/phontab"})
        EXPECT_TRUE(fs::is_regular_file(models / file)) << file;
    EXPECT_FALSE(fs::exists(support / "models-staging"));
}

// A staging folder with read-only folders, left by a run that ended during
// an unpacking, goes at the next start, or at the next installation.
TEST_F(VoicePackTest, AReadOnlyStagingFolderLeftBehindIsRemoved)
{
    if (rerunAsNormalUser()) return;
    const fs::path staging = support / "models-staging";
    auto leaveStaging = [&] {
        writeFile(staging / "tts/kitten/model.fp32.onnx", "half");
        writeFile(staging / "tts/kitten/espeak-ng-data/phontab", "half");
        makeReadOnly(staging);
    };
    {
        SCOPED_TRACE("at the start");
        leaveStaging();
        auto pack = makePack();
        EXPECT_FALSE(fs::exists(staging));
    }
    {
        SCOPED_TRACE("at the next installation");
        auto pack = makePack();
        leaveStaging();
        const Report installed = installArchive(*pack, reports, goodPack());
        EXPECT_EQ(installed, (Report{State::ready, installed.got, installed.total, ""}));
        EXPECT_FALSE(fs::exists(staging));
    }
}

// A directory that claims sizes whose sum would wrap round to a few bytes is
// refused for its size before anything is unpacked.
TEST_F(VoicePackTest, APackThatClaimsAnAbsurdSizeIsRefusedBeforeUnpacking)
{
    auto pack = makePack();
    const fs::path crafted = pack->archiveDir() / "voice-pack-TEST.zip";
    fs::create_directories(crafted.parent_path());
    writeZipDeclaring(crafted, {{"ggml-tiny.en.bin", 0x5555555555555556},
                                {"ggml-base.en.bin", 0x5555555555555556},
                                {"ggml-small.en.bin", 0x5555555555555556}});
    pack->installZip(crafted);
    ASSERT_TRUE(runUntilReport(State::error));
    EXPECT_TRUE(reports.back().err.starts_with("语音包大小异常（解压后约 ")) << reports.back().err;
    EXPECT_FALSE(fs::exists(models / "ggml-tiny.en.bin"));
    EXPECT_FALSE(fs::exists(support / "models-staging"));
    EXPECT_FALSE(fs::exists(crafted));
}

// --- full disks ----------------------------------------------------------------

// On a 2 MiB volume: a pack that says it needs more is refused before anything
// is written; one whose files take more room than their sizes say (a page per
// tiny file) fills the volume while it unpacks. Either way the models folder
// stays exactly as it was and the staging folder and the archive go.
TEST(VoicePackOnAFullVolume, FailsWithoutTouchingTheModelsFolder)
{
    auto volume = smallVolume();
    if (!volume) {
        TempDir dir;
        expectPassesOnSmallVolume("VoicePackOnAFullVolume.FailsWithoutTouchingTheModelsFolder", dir / "volume", 2 << 20);
        return;
    }
    dispatch::adoptMainThread();
    std::vector<ZipEntry> tinyFiles = {{.name = "ggml-tiny.bin", .data = "x"}};
    for (int i = 0; i < 700; ++i) tinyFiles.push_back({.name = "tts/" + std::to_string(i), .data = "x"});
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string error;
    } cases[] = {
        {"declares more than there is room for", {{.name = "ggml-tiny.bin", .zeros = 8 << 20}},
         "磁盘空间不足：安装语音包需要约 10MB，还差约 "},
        {"fills the volume while it unpacks", tinyFiles, "磁盘已满，语音包没有装好（解压需要约 1MB 空闲空间），清理后再试"},
    };
    const fs::path support = *volume / "Pellora";
    const fs::path models = support / "models";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        fs::remove_all(support);
        writeFile(models / "old.txt", "old");
        std::vector<Report> reports;
        auto pack = std::make_shared<VoicePack>(models, [] { return std::string(); },
                                                [&](State state, std::int64_t got, std::int64_t total, const std::string& err) {
                                                    reports.push_back({state, got, total, err});
                                                });
        writeZip(scratch / "pack.zip", c.entries);
        const fs::path archive = pack->archiveDir() / "voice-pack-TEST.zip";
        fs::create_directories(archive.parent_path());
        fs::copy_file(scratch / "pack.zip", archive);
        pack->installZip(archive);
        ASSERT_TRUE(dispatch::runMainUntil([&] { return !reports.empty() && reports.back().state != State::installing; }, 20s));
        EXPECT_EQ(reports.back().state, State::error);
        EXPECT_TRUE(reports.back().err.starts_with(c.error)) << reports.back().err;
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(models), {}), std::vector<fs::path>{models / "old.txt"});
        EXPECT_EQ(readFile(models / "old.txt"), "old");
        EXPECT_FALSE(fs::exists(support / "models-staging"));
        EXPECT_FALSE(fs::exists(archive));
    }
}

// --- another volume --------------------------------------------------------------

// A models folder that is a link to another disk: the download, the archive
// and the staging folder go to that disk, where every move is a rename, and
// nothing of them stays on the first.
TEST(VoicePackOnTwoVolumes, AModelsFolderLinkedToAnotherVolumeInstallsThere)
{
    auto volumes = smallVolumes();
    if (volumes.size() != 2) {
        TempDir dir;
        // Room for the download's free-space check; a tmpfs takes only what is written.
        expectPassesOnSmallVolumes("VoicePackOnTwoVolumes.AModelsFolderLinkedToAnotherVolumeInstallsThere",
                                   {dir / "home", dir / "disk"}, std::size_t{2} << 30);
        return;
    }
    dispatch::adoptMainThread();
    const fs::path support = volumes[0] / "Pellora";
    const fs::path models = support / "models";
    fs::create_directories(volumes[1] / "models");
    fs::create_directories(support);
    fs::create_directory_symlink(volumes[1] / "models", models);

    TempDir scratch;
    writeZip(scratch / "pack.zip", goodPack());
    const std::string archive = readFile(scratch / "pack.zip");
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive, {.chunk = 8192}); });
    std::vector<Report> reports;
    auto pack = std::make_shared<VoicePack>(models, [&] { return host.url("/pack.zip"); },
                                            [&](State state, std::int64_t got, std::int64_t total, const std::string& err) {
                                                reports.push_back({state, got, total, err});
                                            });
    pack->start();
    ASSERT_TRUE(dispatch::runMainUntil(
        [&] { return !reports.empty() && (reports.back().state == State::ready || reports.back().state == State::error); },
        20s));
    EXPECT_EQ(reports.back().state, State::ready) << reports.back().err;
    EXPECT_EQ(fs::file_size(volumes[1] / "models/ggml-tiny.en.bin"), 30000u);
    EXPECT_EQ(readFile(volumes[1] / "models/tts/kitten/tokens.txt"), "a 1\n");
    EXPECT_EQ(pack->workDir(), models / ".voicepack");
    EXPECT_FALSE(fs::exists(pack->stagingDir()));
    EXPECT_TRUE(fs::is_empty(pack->archiveDir()));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(support), {}), std::vector<fs::path>{models})
        << "nothing of the download on the first volume";
    EXPECT_TRUE(VoicePack::isInstalled(models));
}

// --- the installed test and the size text --------------------------------------

// Installed means recognition finds a whole model in the folder
// (services/ModelFiles.h has the whole rule); a few cases here show the voice
// pack asks that rule.
TEST(VoicePackInstalled, WhenRecognitionFindsAModelAtTheTop)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool installed;
    } cases[] = {
        {"no models folder", [](const fs::path&) {}, false},
        {"an empty models folder", [](const fs::path& m) { fs::create_directories(m); }, false},
        {"a small model of a fixed name", [](const fs::path& m) { writeFile(m / "ggml-tiny.bin", wholeModelContainer(100)); },
         true},
        {"a folder of a fixed name", [](const fs::path& m) { fs::create_directories(m / "ggml-base.bin"); }, false},
        {"an empty file of a fixed name", [](const fs::path& m) { writeFile(m / "ggml-base.bin", ""); }, false},
        {"a damaged model of a fixed name", [](const fs::path& m) { writeFile(m / "ggml-base.bin", "x"); }, false},
        {"a large file that is no model", [](const fs::path& m) { writeSparse(m / "ggml-base.bin", 20000000); }, false},
        {"a damaged model beside a whole one",
         [](const fs::path& m) {
             writeFile(m / "ggml-base.en.bin", wholeModelContainer().substr(0, 2000));
             writeFile(m / "mine.bin", wholeModelContainer());
         },
         true},
        {"a model of another name", [](const fs::path& m) { writeFile(m / "whisper.bin", wholeModelContainer()); }, true},
        {"an extension in capitals", [](const fs::path& m) { writeFile(m / "WHISPER.BIN", wholeModelContainer()); }, true},
        {"a voice-activity model only",
         [](const fs::path& m) { writeFile(m / "ggml-silero-v5.bin", wholeModelContainer()); }, false},
        {"another extension", [](const fs::path& m) { writeFile(m / "whisper.onnx", wholeModelContainer()); }, false},
        {"a model in a subfolder",
         [](const fs::path& m) { writeFile(m / "sub/whisper.bin", wholeModelContainer()); }, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.make(dir / "models");
        EXPECT_EQ(VoicePack::isInstalled(dir / "models"), c.installed) << c.name;
    }
}

TEST(VoicePackHuman, MegabytesBelowOneGigabyteElseGigabytes)
{
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {1, "0MB"},
        {VoicePack::spaceNeeded - 801509401, "0MB"},
        {1572864, "2MB"},  // 1.5 rounds to even
        {1024LL * 1024 * 1023, "1023MB"},
        {1024LL * 1024 * 1024, "1.0GB"},
        {1024LL * 1024 * 1536, "1.5GB"},
        {VoicePack::spaceNeeded, "764MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(VoicePack::human(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(VoicePack::spaceNeeded, 801509402);
}

TEST(VoicePackState, RawNamesRoundTripExactly)
{
    for (auto state : {State::idle, State::downloading, State::installing, State::ready, State::error})
        EXPECT_EQ(VoicePack::stateNamed(VoicePack::rawName(state)), state);
    EXPECT_EQ(VoicePack::stateNamed("Ready"), std::nullopt);
    EXPECT_EQ(VoicePack::stateNamed(""), std::nullopt);
}

}  // namespace
}  // namespace pellora::test
