// The voice pack through the real application: the page starts the download
// from a file host on 127.0.0.1 and follows it through "voicepack" events and
// "voicePack" state patches until the pack sits in the models folder.

#include "app/AppTest.h"
#include "support/TestModels.h"

#include "platform/Archive.h"
#include "support/FileServing.h"
#include "support/XServer.h"
#include "support/ZipBuilder.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = ZipEntry::Kind;

// Starts the download once the page has loaded; starts it once more after
// the first error, as a learner pressing the button again would.
const std::string startAndRetryOnce = R"(
    const reportEvent = window.__PL_emit;
    let retried = false;
    window.__PL_emit = (name, a, b, c) => {
        reportEvent(name, a, b, c);
        if (name === "voicepack" && JSON.parse(a).state === "error" && !retried) {
            retried = true;
            call("voicePackStart", []);
        }
    };
    call("voicePackStart", []);)";

class VoicePackAppTest : public AppTest {
protected:
    void SetUp() override
    {
        writeZip(home / "published.zip",
                 {{.name = "manifest.json",
                   .data = Json{{"files", {{{"path", "ggml-tiny.en.bin"}, {"bytes", 2000000}}}}}.dump()},
                  {.name = "ggml-tiny.en.bin", .data = wholeModelContainer(2000000)},
                  {.name = "tts/", .kind = Kind::folder},
                  {.name = "tts/kitten/model.fp32.onnx", .size = 300000},
                  {.name = "tts/kitten/tokens.txt", .data = "a 1\n"}});
        archive = readFile(home / "published.zip");
        fs::create_directories(reference);
        ASSERT_TRUE(archive::unpackZip(home / "published.zip", reference).ok());
        fs::create_directories(home / "tmp");
    }

    // `otherDisplay`: an X display other than the test's.
    std::unique_ptr<AppProcess> launchWith(const TestHttpServer& host, const std::string& otherDisplay = "")
    {
        AppOptions options{.home = home.path(),
                           .resources = resources.path(),
                           .environment = {{"PELLORA_VOICE_PACK_URL", host.url("/download/voice-pack-v1.zip")},
                                           {"TMPDIR", (home / "tmp").string()}}};
        if (!otherDisplay.empty()) options.environment["DISPLAY"] = otherDisplay;
        return std::make_unique<AppProcess>(options);
    }

    // The "voicepack" reports the page received so far, parsed, up to the
    // first that has not reached the collector yet.
    std::vector<Json> packEvents(const TestHttpServer& from)
    {
        std::vector<Json> found;
        for (const auto& event : reportsInOrder(from, "event"))
            if (event[0] == "voicepack") found.push_back(Json::parse(event[1].get<std::string>()));
        return found;
    }

    // Waits for at least `atLeast` of them, the last in `state`. A start of
    // the application and its page takes long on half a CPU.
    std::vector<Json> packEvents(std::size_t atLeast, const std::string& state, const TestHttpServer* from = nullptr)
    {
        const TestHttpServer& source = from ? *from : collector;
        return pollUntil([&] { return packEvents(source); },
                         [&](const auto& found) { return found.size() >= atLeast && found.back()["state"] == state; },
                         90s);
    }

    // The size of the partial download in the data folder; 0 while there is none.
    std::uintmax_t partialSize() const
    {
        std::error_code error;
        for (fs::directory_iterator it(models.parent_path(), error), end; !error && it != end; it.increment(error))
            if (it->path().filename().string().starts_with("voicepack.partial-")) return it->file_size(error);
        return 0;
    }

    // Every file below the models folder has the bytes the archive holds.
    void expectInstalledAsPublished()
    {
        for (const auto& entry : fs::recursive_directory_iterator(reference)) {
            if (!entry.is_regular_file() || entry.path().filename() == "manifest.json") continue;
            auto relative = fs::relative(entry.path(), reference);
            EXPECT_TRUE(readFile(models / relative) == readFile(entry.path())) << relative;
        }
        EXPECT_FALSE(fs::exists(models / "manifest.json"));
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(models.parent_path())) {
            const std::string name = entry.path().filename();
            if (!name.ends_with("_log.txt") && name != "instance.lock") beside.push_back(name);
        }
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"models", "voicepack-archive"}))
            << "no staging folder, resume file or partial file";
        EXPECT_TRUE(fs::is_empty(models.parent_path() / "voicepack-archive")) << "the archive is gone";
        EXPECT_TRUE(fs::is_empty(home / "tmp")) << "the archive never was in the temporary folder";
    }

    const fs::path reference = home / "reference";
    const fs::path models = home / ".local/share/Pellora/models";
    std::string archive;
};

TEST_F(VoicePackAppTest, TheDownloadReportsProgressAndEndsReady)
{
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive, {.chunk = 16384, .pause = 5ms}); });
    writeStartPage(R"(call("voicePackStart", []);)");
    auto app = launchWith(host);

    auto events = packEvents(3, "ready");
    ASSERT_FALSE(events.empty()) << app->output();
    auto size = static_cast<std::int64_t>(archive.size());
    EXPECT_EQ(events.front(), (Json{{"state", "downloading"}, {"got", 0}, {"total", 601132052}, {"err", ""}}));
    EXPECT_EQ(events.back(), (Json{{"state", "ready"}, {"got", size}, {"total", size}, {"err", ""}}));
    auto progress = std::count_if(events.begin(), events.end(), [&](const Json& e) {
        return e["state"] == "downloading" && e["got"] > 0 && e["total"] == size;
    });
    EXPECT_GE(progress, 2) << "at least one report on the way and the last one";
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) { return e["state"] == "installing"; }));

    // Every report reaches the page's state as a patch of its own, before its event.
    std::vector<Json> patches;
    for (const auto& patch : reports(collector, "patch"))
        if (patch.contains("voicePack")) patches.push_back(patch["voicePack"]);
    EXPECT_EQ(patches, events);
    // The full state goes out once after the page loaded and once when the pack arrived.
    auto fullPatches = [&] {
        auto all = reports(collector, "patch");
        return std::count_if(all.begin(), all.end(), [](const Json& patch) { return patch.contains("ttsReady"); });
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fullPatches() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(fullPatches(), 2);
    EXPECT_EQ(host.requests().at(0).path, "/download/voice-pack-v1.zip");
    EXPECT_EQ(host.requests().at(0).header("User-Agent"), "PelloraMac/voice-pack");
    expectInstalledAsPublished();
}

TEST_F(VoicePackAppTest, ADroppedConnectionEndsInErrorAndTheNextStartResumes)
{
    std::atomic<int> attempt = 0;
    TestHttpServer host([&](auto& ex) {
        if (attempt++ == 0) serveFile(ex, archive, {.dropAfter = archive.size() / 2});
        else serveFile(ex, archive);
    });
    writeStartPage(startAndRetryOnce);
    auto app = launchWith(host);

    auto events = packEvents(3, "ready");
    ASSERT_FALSE(events.empty()) << app->output();
    EXPECT_EQ(events.back()["state"], "ready") << app->output();
    auto error = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["state"] == "error"; });
    ASSERT_NE(error, events.end());
    EXPECT_EQ((*error)["err"], "下载失败：网络连接已中断");
    ASSERT_EQ(host.requests().size(), 2u);
    EXPECT_EQ(rangeStart(host.requests()[1]), archive.size() / 2);
    EXPECT_EQ(host.requests()[1].header("If-Range"), "\"v1\"");
    expectInstalledAsPublished();
}

// An end mid-download: a quit keeps what the resume needs, so the next start
// continues where the transfer stopped, whichever way it came: a quit signal
// (as at a logout), the terminal it was started from closed, the X server
// ended under it (a logout, too). A kill keeps nothing, so the next start
// installs cleanly from the first byte. The host holds the rest of the body
// until the first run has ended: it ends mid-download however slowly it goes.
TEST_F(VoicePackAppTest, AfterAQuitOrAKillMidDownloadTheNextStartInstalls)
{
    struct Case {
        const char* name;
        int signal;  // 0: the display goes instead
        int status;
        bool continues;
    } cases[] = {{"quit", SIGTERM, 0, true},
                 {"hang-up", SIGHUP, 0, true},
                 {"display lost", 0, 1, true},
                 {"kill", SIGKILL, 128 + SIGKILL, false}};
    constexpr std::size_t held = 65536;
    auto check = [&](const Case& c) {
        fs::remove_all(home / ".local/share/Pellora");
        std::atomic<int> attempt = 0;
        std::atomic<bool> firstEnded = false;
        TestHttpServer host([&](auto& ex) {
            if (attempt++ == 0)
                serveFile(ex, archive, {.holdAfter = held, .release = [&] { return firstEnded.load(); }});
            else serveFile(ex, archive);
        });
        TestHttpServer firstCollector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
        resources.write("www/index.html", reportingPage(firstCollector, R"(call("voicePackStart", []);)"));
        std::optional<XServer> ownDisplay;
        if (!c.signal) ownDisplay.emplace(1280, 1024);
        auto app = launchWith(host, ownDisplay ? ownDisplay->display() : "");
        // What the host sent before it held the rest has reached the partial file.
        const auto arrived = pollUntil([&] { return partialSize(); }, [&](auto size) { return size >= held; }, 90s);
        ASSERT_EQ(arrived, held) << "the partial file before the end\n" << app->output();
        if (c.signal) app->signal(c.signal);
        else ownDisplay->end();
        ASSERT_EQ(app->waitExit(15s), c.status) << app->output();
        firstEnded = true;

        // The second page reports to a collector of its own: the sequence numbers
        // of two pages' reports cannot be ordered together.
        TestHttpServer secondCollector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
        resources.write("www/index.html", reportingPage(secondCollector, R"(call("voicePackStart", []);)"));
        auto again = launchWith(host);
        auto after = packEvents(3, "ready", &secondCollector);
        ASSERT_FALSE(after.empty()) << again->output();
        EXPECT_EQ(after.front(), (Json{{"state", "downloading"}, {"got", 0}, {"total", 601132052}, {"err", ""}}))
            << Json(after).dump();
        EXPECT_EQ(after.back()["state"], "ready") << Json(after).dump() << "\n" << again->output();
        ASSERT_EQ(host.requests().size(), 2u);
        if (c.continues) {
            EXPECT_EQ(rangeStart(host.requests()[1]), held) << "the second transfer continues";
            EXPECT_EQ(host.requests()[1].header("If-Range"), "\"v1\"");
        } else {
            EXPECT_FALSE(rangeStart(host.requests()[1]).has_value()) << "no resume data survives a kill";
        }
        expectInstalledAsPublished();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// A quit while a resumed download still waits for the host's answer (the
// learner pressed the button again after a dropped connection) keeps the
// saved part: the next start asks for the rest of it.
TEST_F(VoicePackAppTest, AQuitWhileAResumeAwaitsItsAnswerKeepsTheSavedPart)
{
    struct Case {
        const char* name;
        int signal;  // 0: the display goes instead
        int status;
    } cases[] = {{"quit", SIGTERM, 0}, {"hang-up", SIGHUP, 0}, {"display lost", 0, 1}};
    const std::size_t half = archive.size() / 2;
    const fs::path support = models.parent_path();
    auto partialFiles = [&] {
        std::vector<std::uintmax_t> sizes;
        for (const auto& entry : fs::directory_iterator(support))
            if (entry.path().filename().string().starts_with("voicepack.partial-")) sizes.push_back(entry.file_size());
        return sizes;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(support);
        std::atomic<int> attempt = 0;
        TestHttpServer host([&](auto& ex) {
            const int n = attempt++;
            if (n == 0) serveFile(ex, archive, {.dropAfter = half});
            else if (n == 1) ex.stall();  // no answer until the test ends
            else serveFile(ex, archive);
        });
        TestHttpServer firstCollector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
        resources.write("www/index.html", reportingPage(firstCollector, startAndRetryOnce));
        std::optional<XServer> ownDisplay;
        if (!c.signal) ownDisplay.emplace(1280, 1024);
        auto app = launchWith(host, ownDisplay ? ownDisplay->display() : "");
        ASSERT_TRUE(host.waitForRequests(2, 90s)) << "the resume asked for the rest\n" << app->output();
        ASSERT_EQ(rangeStart(host.requests()[1]), half);
        if (c.signal) app->signal(c.signal);
        else ownDisplay->end();
        ASSERT_EQ(app->waitExit(15s), c.status) << app->output();
        EXPECT_TRUE(fs::exists(support / "voicepack.resume"));
        EXPECT_EQ(partialFiles(), std::vector<std::uintmax_t>{half}) << "the saved part stays as it was";

        TestHttpServer secondCollector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
        resources.write("www/index.html", reportingPage(secondCollector, R"(call("voicePackStart", []);)"));
        auto again = launchWith(host);
        auto after = packEvents(3, "ready", &secondCollector);
        ASSERT_FALSE(after.empty()) << again->output();
        EXPECT_EQ(after.back()["state"], "ready") << again->output();
        ASSERT_EQ(host.requests().size(), 3u);
        EXPECT_EQ(rangeStart(host.requests()[2]), half) << "the next start continues";
        expectInstalledAsPublished();
    }
}

// Starting the application again while it downloads (without a session bus
// each start is a process of its own) leaves the first one's download alone:
// it arrives and installs. The second start shows the running one, or, when
// the lock file is of no use and names no holder (a folder or a link in its
// place), says that one runs; either way it ends.
TEST_F(VoicePackAppTest, ASecondStartLeavesTheDownloadOfTheFirstAlone)
{
    const fs::path lockFile = home / ".local/share/Pellora/instance.lock";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int status;
    } cases[] = {
        {"the lock file", [] {}, 0},
        {"a folder in its place", [&] { fs::create_directories(lockFile); }, 1},
        {"a link to nowhere in its place", [&] { fs::create_symlink(home / "nowhere", lockFile); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".local/share/Pellora");
        fs::create_directories(lockFile.parent_path());
        c.prepare();
        TestHttpServer host([&](auto& ex) { serveFile(ex, archive, {.chunk = 16384, .pause = 40ms}); });
        TestHttpServer pageCollector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
        resources.write("www/index.html", reportingPage(pageCollector, R"(call("voicePackStart", []);)"));
        auto app = launchWith(host);
        auto events = packEvents(2, "downloading", &pageCollector);
        ASSERT_GE(events.size(), 2u) << "the download is under way\n" << app->output();

        auto second = launchWith(host);
        if (c.status != 0) {
            auto alert = display.waitForWindow(second->pid(), "启动失败", 15s);
            ASSERT_TRUE(alert) << second->output();
            display.typeKeys(*alert, "Return");
        }
        EXPECT_EQ(second->waitExit(15s), c.status) << second->output();
        auto after = packEvents(3, "ready", &pageCollector);
        ASSERT_FALSE(after.empty()) << app->output();
        EXPECT_EQ(after.back()["err"], "") << app->output();
        EXPECT_EQ(after.back()["state"], "ready") << app->output();
        EXPECT_EQ(host.requests().size(), 1u);
        expectInstalledAsPublished();
        EXPECT_FALSE(app->waitExit(0ms)) << "the first one runs on";
    }
}

// The arrival of the pack makes speech output and recognition load what it
// brought, without a restart.
TEST_F(VoicePackAppTest, TheReadyPackReachesSpeechAndRecognition)
{
    // The generated tiny models: a recognition model and an offline voice whose
    // phoneme data is the English part of the system's espeak-ng-data.
    const fs::path tiny = home / "pack";
    const fs::path kitten = PELLORA_TINY_KITTEN_DIR;
    fs::create_directories(tiny / "tts/kitten/espeak-ng-data");
    fs::copy_file(testModels().hello, tiny / "ggml-tiny.en.bin");
    for (const char* name : {"model.fp32.onnx", "voices.bin", "tokens.txt"})
        fs::copy_file(kitten / name, tiny / "tts/kitten" / name);
    for (const auto& entry : fs::directory_iterator(fs::canonical(kitten / "espeak-ng-data"))) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("_dict") && name != "en_dict") continue;
        fs::copy(entry.path(), tiny / "tts/kitten/espeak-ng-data" / name, fs::copy_options::recursive);
    }
    // The models are binary: zip packs the folder as it is.
    const std::string zip = "cd '" + tiny.string() + "' && zip -qr '" + (home / "tiny.zip").string() + "' .";
    ASSERT_EQ(std::system(zip.c_str()), 0);
    archive = readFile(home / "tiny.zip");
    TestHttpServer host([&](auto& ex) { serveFile(ex, archive); });
    writeStartPage(R"(call("voicePackStart", []);)");
    auto app = launchWith(host);

    ASSERT_EQ(packEvents(3, "ready").back()["state"], "ready") << app->output();
    bool neural = false, recognition = false;
    waitUntil(
        [&] {
            for (const auto& event : reports(collector, "event"))
                neural = neural || (event[0] == "tts_ready" && event[2].get<std::string>().starts_with("离线神经语音 · "));
            for (const auto& patch : reports(collector, "patch"))
                recognition = recognition || patch.value("sttAvailable", false);
            return neural && recognition;
        },
        30s);
    EXPECT_TRUE(neural) << "tts_ready with the neural label";
    EXPECT_TRUE(recognition) << "a state patch with sttAvailable true";
}

}  // namespace
}  // namespace pellora::test
