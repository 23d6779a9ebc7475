// Listening rounds of the recognition front with everything real: the private
// sound server's virtual microphone, the converter, whisper.cpp with a tiny
// generated model, the event channel into a real page and the usage meter.
// Runs under tests/support/with-pulse.sh.

#include "services/SttEngine.h"

#include "platform/MicrophonePermission.h"
#include "platform/UserDefaults.h"
#include "platform/CredentialStore.h"
#include "services/BillingMeter.h"
#include "services/WhisperRecognizer.h"
#include "support/PageHarness.h"
#include "support/PrefsStore.h"
#include "support/SoundServer.h"
#include "support/TempDir.h"
#include "support/TestModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Events = std::vector<PageEvent>;

// The models folder of the application-support folder: every test process
// has a data home of its own.
fs::path modelsDir()
{
    return fs::path(std::getenv("XDG_DATA_HOME")) / "Pellora/models";
}

fs::path sttLog()
{
    return fs::path(std::getenv("XDG_DATA_HOME")) / "Pellora/stt_log.txt";
}

std::vector<float> tone(double seconds, float level)
{
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = level * static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

class SttRoundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::remove_all(modelsDir());
        fs::create_directories(modelsDir());
        fs::copy_file(testModels().hello, modelsDir() / "ggml-tiny.en.bin");
        writeWav(dir / "speech.wav", tone(1.5, 0.3f), 16000);
        writeWav(dir / "silence.wav", std::vector<float>(24000, 0.0f), 16000);
        microphone.setStatus(MicrophoneAuthorization::authorized);
    }

    void TearDown() override { stt->shutdown(); }

    // A round's audio: capture runs, the file is played into the microphone.
    void speak(const char* file = "speech.wav")
    {
        SinkFeed feed(dir / file);
        ASSERT_TRUE(feed.waitDone(20s));
        page.runUntil([] { return false; }, 300ms);  // the tail of it on its way through the server
    }

    // A whole round on the front: start, the speech, stop; the event that ends it.
    PageEvent roundResult(const std::string& id)
    {
        stt->start(id);
        EXPECT_EQ(page.waitForEvents(1), (Events{{"stt_ready", id, "", ""}}));
        speak();
        stt->stop();
        auto events = page.waitForEvents(2, 60s);
        return events.size() == 2 ? events[1] : PageEvent{};
    }

    std::vector<BillingRec> usage() const
    {
        auto stored = defaults.value(BillingMeter::kPendKey);
        return BillingMeter::loadRecs(stored && stored->is_string() ? stored->get<std::string>() : "");
    }

    TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    CredentialStore credentials{dir / "credentials.json", CredentialStore::Backend::file};
    PrefsStore prefs{defaults, credentials};
    MicrophonePermission microphone{defaults};
    std::shared_ptr<BillingMeter> ledger =
        std::make_shared<BillingMeter>(std::make_shared<BillingClient>("http://127.0.0.1:9/asr"), defaults);
    PageHarness page;
    std::shared_ptr<SttEngine> stt = SttEngine::create(page.events(), prefs, ledger, microphone);
};

TEST_F(SttRoundTest, ARoundCapturesConvertsAndRecognises)
{
    stt->debug = true;
    stt->start("r1");
    ASSERT_EQ(page.waitForEvents(1), (Events{{"stt_ready", "r1", "", ""}}));
    speak();
    stt->stop();
    auto events = page.waitForEvents(3, 60s);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].name, "stt_debug");
    EXPECT_EQ(events[1].a, "mac_final");
    EXPECT_TRUE(events[1].b.starts_with("secs=")) << events[1].b;
    EXPECT_NE(events[1].b.find(" chars=11 peak="), std::string::npos) << events[1].b;
    EXPECT_EQ(events[2], (PageEvent{"stt_final", "r1", "hello world", ""}));

    const auto& rec = stt->recognizer();
    EXPECT_GE(rec.capturedSeconds, 1.5);
    EXPECT_NEAR(rec.lastPeak, 0.3, 0.05);  // the tone as played, before gain
    EXPECT_FLOAT_EQ(rec.lastGain, 1.0);
    auto recorded = usage();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].kind, "asr");
    EXPECT_EQ(recorded[0].secs, SttEngine::roundedSeconds(rec.capturedSeconds));

    // The round is over: a late stop only writes its log line.
    stt->stop();
    page.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(page.waitForEvents(4, 0ms).size(), 3u);
}

TEST_F(SttRoundTest, RoundsThatEndInAnError)
{
    struct Case {
        const char* name;
        std::function<void(SttRoundTest&)> setUp;
        const char* sound;  // nullptr: stop at once
        PageEvent expected;
    } cases[] = {
        {"tooShort", nullptr, nullptr, {"stt_error", "e", "NO_MATCH", ""}},
        {"silent", nullptr, "silence.wav",
         {"stt_error", "e", "NO_MATCH", "麦克风没有收到声音：请检查麦克风是否被静音、输入设备是否选对"}},
        {"noModel", [](SttRoundTest&) { fs::remove_all(modelsDir()); }, "speech.wav",
         {"stt_error", "e", "NO_ENGINE_RESPONSE", WhisperRecognizer::notInstalledMessage()}},
        // A damaged model is named as such, not reported missing.
        {"modelCutShort",
         [](SttRoundTest&) {
             fs::resize_file(modelsDir() / "ggml-tiny.en.bin", fs::file_size(modelsDir() / "ggml-tiny.en.bin") / 2);
         },
         "speech.wav",
         {"stt_error", "e", "NO_ENGINE_RESPONSE",
          "语音模型文件已损坏（ggml-tiny.en.bin）：请在设置里重新下载语音包，或把完好的 ggml 模型文件（.bin）放到 "
              + modelsDir().string() + " 文件夹"}},
        {"everyModelDamaged",
         [](SttRoundTest&) {
             fs::resize_file(modelsDir() / "ggml-tiny.en.bin", 100);
             std::ofstream(modelsDir() / "ggml-base.en.bin", std::ios::binary) << "not a model";
         },
         "speech.wav",
         {"stt_error", "e", "NO_ENGINE_RESPONSE", WhisperRecognizer::damagedModelMessage(modelsDir() / "ggml-base.en.bin")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.setUp) c.setUp(*this);
        PageHarness casePage;
        auto engine = SttEngine::create(casePage.events(), prefs, ledger, microphone);
        engine->start("e");
        ASSERT_EQ(casePage.waitForEvents(1), (Events{{"stt_ready", "e", "", ""}}));
        if (c.sound) {
            SinkFeed feed(dir / c.sound);
            ASSERT_TRUE(feed.waitDone(20s));
            casePage.runUntil([] { return false; }, 300ms);
        }
        engine->stop();
        auto events = casePage.waitForEvents(2, 60s);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], c.expected);
        engine->shutdown();
    }
    EXPECT_TRUE(usage().empty());
}

TEST_F(SttRoundTest, WithoutPermissionNoRoundStartsAndTheActiveOneEndsSilently)
{
    stt->start("r1");
    ASSERT_EQ(page.waitForEvents(1), (Events{{"stt_ready", "r1", "", ""}}));
    for (auto status : {MicrophoneAuthorization::denied, MicrophoneAuthorization::notDetermined}) {
        microphone.setStatus(status);
        stt->start("r2");
        stt->stop();  // nothing active any more
    }
    auto events = page.waitForEvents(3);
    EXPECT_EQ(events, (Events{{"stt_ready", "r1", "", ""},
                              {"stt_error", "r2", "NO_PERMISSION", ""},
                              {"stt_error", "r2", "NO_PERMISSION", ""}}));
}

TEST_F(SttRoundTest, ANewStartAbandonsTheRoundInProgress)
{
    for (bool duringTranscription : {false, true}) {
        SCOPED_TRACE(duringTranscription ? "transcribing" : "capturing");
        PageHarness casePage;
        auto engine = SttEngine::create(casePage.events(), prefs, ledger, microphone);
        engine->start("old");
        ASSERT_EQ(casePage.waitForEvents(1).size(), 1u);
        speak();
        if (duringTranscription) engine->stop();
        engine->start("new");
        speak();
        engine->stop();
        auto events = casePage.waitForEvents(3, 60s);
        EXPECT_EQ(events, (Events{{"stt_ready", "old", "", ""},
                                  {"stt_ready", "new", "", ""},
                                  {"stt_final", "new", "hello world", ""}}));
        engine->shutdown();  // drains recognition's queue: a result of "old" would be in by now
        casePage.runUntil([] { return false; }, 100ms);
        EXPECT_EQ(casePage.waitForEvents(4, 0ms).size(), 3u);
    }
}

TEST_F(SttRoundTest, ASecondStopWhileTranscribingEndsTheRoundWithNoMatch)
{
    stt->start("r1");
    ASSERT_EQ(page.waitForEvents(1).size(), 1u);
    speak();
    stt->stop();
    stt->stop();
    auto events = page.waitForEvents(2, 30s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (PageEvent{"stt_error", "r1", "NO_MATCH", ""}));
    stt->shutdown();  // the transcription has run; its text is dropped
    page.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(page.waitForEvents(3, 0ms).size(), 2u);
    EXPECT_TRUE(usage().empty());
}

TEST_F(SttRoundTest, OnlyTheMainThreadDrivesRounds)
{
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    EXPECT_DEATH(std::thread([&] { stt->start("x"); }).join(), "must run on the main thread");
    EXPECT_DEATH(std::thread([&] { stt->stop(); }).join(), "must run on the main thread");
    EXPECT_DEATH(std::thread([&] { stt->prepare(); }).join(), "must run on the main thread");
    EXPECT_DEATH(std::thread([&] { stt->recognizer().cancel(); }).join(), "must run on the main thread");
#endif
}

TEST_F(SttRoundTest, ADamagedVoiceActivityModelIsLeftOut)
{
    // The voice-activity model cut short, as a broken download leaves it: the
    // library would end the process on it.
    std::string vad = readFile(testModels().vadEnergy);
    vad.resize(30);
    std::ofstream(modelsDir() / "ggml-silero-v5.1.2.bin", std::ios::binary) << vad;
    EXPECT_EQ(roundResult("r1"), (PageEvent{"stt_final", "r1", "hello world", ""}));
    EXPECT_NE(readFile(sttLog()).find("语音检测模型无法使用"), std::string::npos);
}

// A damaged file whose name ranks first no longer hides the whole model beside it.
TEST_F(SttRoundTest, ADamagedModelThatRanksFirstGivesWayToAWholeOne)
{
    std::string model = readFile(testModels().hello);
    model.resize(model.size() - 1000);
    std::ofstream(modelsDir() / "ggml-base.en.bin", std::ios::binary) << model;
    EXPECT_TRUE(stt->isAvailable());
    EXPECT_EQ(roundResult("r1"), (PageEvent{"stt_final", "r1", "hello world", ""}));
}

TEST_F(SttRoundTest, APreferredModelOutsideTheModelsFolderIsIgnored)
{
    // A model file elsewhere on the disk, which the preference must not reach.
    fs::create_directories(modelsDir().parent_path() / "elsewhere");
    fs::copy_file(testModels().hello, modelsDir().parent_path() / "elsewhere/other.bin");
    fs::remove(modelsDir() / "ggml-tiny.en.bin");
    for (auto pref : {(modelsDir().parent_path() / "elsewhere/other.bin").string(), std::string("../elsewhere/other.bin")}) {
        SCOPED_TRACE(pref);
        prefs.set("whisper_model", pref);
        PageHarness casePage;
        auto engine = SttEngine::create(casePage.events(), prefs, ledger, microphone);
        EXPECT_NE(readFile(sttLog()).find("whisper_model 不是单纯的文件名，已忽略：" + pref), std::string::npos);
        engine->start("p");
        ASSERT_EQ(casePage.waitForEvents(1).size(), 1u);
        SinkFeed feed(dir / "speech.wav");
        ASSERT_TRUE(feed.waitDone(20s));
        casePage.runUntil([] { return false; }, 300ms);
        engine->stop();
        auto events = casePage.waitForEvents(2, 60s);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], (PageEvent{"stt_error", "p", "NO_ENGINE_RESPONSE", WhisperRecognizer::notInstalledMessage()}));
        engine->shutdown();
    }
}

TEST_F(SttRoundTest, AStormOfStartsAndStopsLeavesNoBacklog)
{
    // What a page stuck in a loop sends: every start overtakes the round before
    // it, so none of them is answered and the microphone opens for few of them.
    for (int i = 0; i < 3000; ++i) {
        stt->start("storm" + std::to_string(i));
        stt->stop();
    }
    stt->start("last");
    auto events = page.waitForEvents(1, 30s);
    EXPECT_EQ(events, (Events{{"stt_ready", "last", "", ""}}));
    speak();
    stt->stop();
    events = page.waitForEvents(2, 60s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (PageEvent{"stt_final", "last", "hello world", ""}));
}

TEST_F(SttRoundTest, AHoldCountsWhatTheMicrophoneDeliveredFromReadyToStop)
{
    // A quiet microphone held for two seconds, on a server whose source starts
    // late: the whole hold is captured and found silent, never too short.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        PageHarness casePage;
        auto engine = SttEngine::create(casePage.events(), prefs, ledger, microphone);
        engine->start("hold");
        ASSERT_EQ(casePage.waitForEvents(1, 10s), (Events{{"stt_ready", "hold", "", ""}}));
        casePage.runUntil([] { return false; }, 2000ms);
        engine->stop();
        auto events = casePage.waitForEvents(2, 30s);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1], (PageEvent{"stt_error", "hold", "NO_MATCH",
                                        "麦克风没有收到声音：请检查麦克风是否被静音、输入设备是否选对"}));
        EXPECT_GE(engine->recognizer().capturedSeconds, 1.9);
        engine->shutdown();
    }
}

}  // namespace
}  // namespace pellora::test
