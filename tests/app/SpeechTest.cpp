// Reading aloud through the real application: the page's "speak" is framed
// by "tts_start" and "tts_done", the state names the voices, damaged model
// folders leave the system voices speaking, and speaking time is uploaded.

#include "app/AppTest.h"
#include "support/ModelFolder.h"

#include <csignal>
#include <fstream>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The macro has to be a string literal: the damage list below joins another literal to it to name
// a sibling folder.
const fs::path tinyModel = PELLORA_TINY_KITTEN_DIR;

// Speaks once the page is loaded; the page's events are reported as they come.
const std::string speakOnLoad = R"(call("speak", ["Hello world. This is a test."]);)";

class SpeechTest : public AppTest {
protected:
    // Damaged copies go here, under the test's own home, while the intact model is tested from the
    // resources folder.
    fs::path userModelDir() const { return home / ".local/share/Pellora/models/tts/kitten"; }

    // What the page hears from a launch that speaks once, with `engine` serving.
    static std::vector<Json> spokenBy(const std::string& engine)
    {
        // The order is part of the check, since callers compare the whole vector. The engine label
        // travels in the second argument of "tts_ready", and "mac" marks both ends of the speech.
        return {{"tts_ready", "1", engine, ""}, {"tts_start", "mac", "", ""}, {"tts_done", "mac", "", ""}};
    }
    std::vector<Json> speechEvents() { return waitForReports(collector, "event", 3, 30s); }

    // The speech log once it holds `line`, or as it was at the deadline.
    std::string speechLogWith(const std::string& line)
    {
        return pollUntil([&] { return readFile(home / ".local/share/Pellora/tts_log.txt"); },
                         [&](const std::string& log) { return log.find(line) != std::string::npos; }, 10s);
    }

    // The state the page started with.
    Json loadedState()
    {
        auto loaded = waitForReports(collector, "loaded", 1);
        // Without a report this gives a null value instead of indexing an empty vector, so the
        // caller's checks fail rather than read out of bounds.
        return loaded.empty() ? Json() : loaded[0]["state"];
    }
};

TEST_F(SpeechTest, WithoutAModelTheSystemVoicesSpeakAndTheStateListsThem)
{
    writeStartPage(speakOnLoad);
    auto app = launch();
    EXPECT_EQ(speechEvents(), spokenBy("Linux 语音 · 4 个音色")) << app->output();
    Json state = loadedState();
    EXPECT_EQ(state["ttsReady"], true);
    EXPECT_EQ(state["ttsEngine"], "Linux 语音 · 4 个音色");
    EXPECT_EQ(state["ttsOffline"], true);
    // The voice list arrives as JSON text inside the state, so it needs a second parse.
    Json voices = Json::parse(state["ttsVoices"].get<std::string>());
    ASSERT_EQ(voices.size(), 4u);
    EXPECT_EQ(voices[1]["gender"], "male");
    EXPECT_EQ(state["ttsVoice"], voices[0]["label"]);
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitExit(10s), 0);
}

TEST_F(SpeechTest, WithTheModelInTheResourcesTheOfflineVoiceSpeaks)
{
    copyModelFolder(tinyModel, resources / "tts/kitten");
    // The voice is chosen before the speech is asked for. The page's "n:3" and the "sid=0"
    // expected in the log show that the two numbers need not agree.
    writeStartPage(R"(call("setTtsVoice", ["n:3"]); )" + speakOnLoad);
    auto app = launch();
    EXPECT_EQ(speechEvents(), spokenBy("离线神经语音 · 4 个音色")) << app->output();
    EXPECT_EQ(Json::parse(loadedState()["ttsVoices"].get<std::string>())[0]["name"], "kitten:7");
    const std::string log = speechLogWith("朗读完成：sid=0 ");
    EXPECT_NE(log.find("朗读完成：sid=0 "), std::string::npos) << log;
}

// One way to spoil a model folder: `apply` changes the copy in place, and `what` only labels a
// failure.
struct Damage {
    std::string what;
    std::function<void(const fs::path& dir)> apply;
};

void overwrite(const fs::path& file, const std::string& contents)
{
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the application starts.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

class DamagedModel : public SpeechTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedModel, LeavesTheApplicationRunningWithTheSystemVoices)
{
    // Each case starts from a fresh whole copy with one thing broken, and the damage is done
    // before launch.
    GetParam().apply(copyModelFolder(tinyModel, userModelDir()));
    writeStartPage(speakOnLoad);
    auto app = launch();
    EXPECT_EQ(speechEvents(), spokenBy("Linux 语音 · 4 个音色")) << GetParam().what << "\n" << app->output();
    // The events alone would look the same if the folder had never been found; this line in the
    // log shows it was examined and turned down.
    const std::string log = speechLogWith("未通过检查");
    EXPECT_NE(log.find("未通过检查"), std::string::npos) << log;
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitExit(10s), 0) << "the application kept running until asked to quit";
}

// Test names may hold only letters, digits and underscores, so the cases are named by index,
// "kind0" to "kind4", and not by their descriptions.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedModel,
    ::testing::Values(
        Damage{"metadata without the speaker count",
               [](const fs::path& dir) {
                   fs::path variant = PELLORA_TINY_KITTEN_DIR "-without-n_speakers";
                   fs::copy_file(variant / "model.fp32.onnx", dir / "model.fp32.onnx", fs::copy_options::overwrite_existing);
               }},
        Damage{"voices.bin of the wrong size",
               [](const fs::path& dir) { fs::resize_file(dir / "voices.bin", fs::file_size(dir / "voices.bin") - 24); }},
        Damage{"tokens.txt that is no token table", [](const fs::path& dir) { overwrite(dir / "tokens.txt", "a b c\nzz\n"); }},
        Damage{"no phoneme data",
               [](const fs::path& dir) {
                   // This removes a link without touching its target, but throws on a directory
                   // that still has entries, so the copy must not hold a filled one. The empty
                   // directory keeps the path present with no data behind it.
                   fs::remove(dir / "espeak-ng-data");
                   fs::create_directory(dir / "espeak-ng-data");
               }},
        Damage{"a model file that is not a model",
               [](const fs::path& dir) { overwrite(dir / "model.fp32.onnx", std::string(2048, 'x')); }}),
    [](const auto& param) { return "kind" + std::to_string(param.index); });

TEST_F(SpeechTest, SpeakingTimeIsUploadedAsTtsOnceATokenIsSet)
{
    TestHttpServer backend([](TestHttpServer::Exchange& exchange) { exchange.respond(200, R"({"ok":true})"); });
    // The token comes after the speech, so the first upload carries it.
    writeStartPage(R"(
        const record = window.__PL_emit;
        window.__PL_emit = (name, a, b, c) => {
            record(name, a, b, c);
            if (name === "tts_done" && a === "mac") call("sttSetDoubaoToken", ["tok-1"]);
        };
        )" + speakOnLoad);
    // Started directly rather than through launch(), because the upload address has to be in the
    // environment.
    auto app = std::make_unique<AppProcess>(AppOptions{.home = home.path(),
                                                       .resources = resources.path(),
                                                       .environment = {{"PELLORA_USAGE_BASE_URL", backend.url("")}}});
    ASSERT_TRUE(backend.waitForRequests(1)) << app->output();
    auto body = Json::parse(backend.requests()[0].body);
    // One speech makes exactly one record; stopping here also guards the indexing below.
    ASSERT_EQ(body["records"].size(), 1u) << body.dump();
    EXPECT_EQ(body["records"][0]["kind"], "tts");
    EXPECT_GE(body["records"][0]["seconds"].get<int>(), 1);
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitExit(10s), 0);
}

}  // namespace
}  // namespace pellora::test
