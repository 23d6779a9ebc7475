// The offline neural voice on a generated tiny Kitten model: where the model
// folder is found, that damaged folders never take the process down, and how
// utterances start, finish, supersede and stop.

#include "services/KittenTts.h"

#include "platform/Dispatch.h"
#include "support/ModelFolder.h"
#include "support/Signal.h"
#include "support/SoundServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path tinyModel = PELLORA_TINY_KITTEN_DIR;
const fs::path tinyModelWithoutSpeakerCount = PELLORA_TINY_KITTEN_DIR "-without-n_speakers";

// Several sentences: long enough to still be playing when the test acts.
// The tiny model reads each of this file's texts in under 2 s.
constexpr auto kLongestSound = 2s;
const std::string longText =
    "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore. "
    "Peter Piper picked a peck of pickled peppers. How much wood would a woodchuck chuck.";

class KittenTtsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static TempDir data;
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        logFile = data.path() / "Pellora" / "tts_log.txt";
        dispatch::adoptMainThread();
        // The library starts its phoneme reader once per process, from the
        // first folder loaded, and keeps reading from there: that must be the
        // generated model, not a copy that goes with its test.
        static auto first = KittenTts::create({{tinyModel}, KittenTts::defaultSetup().checker, data.path() / "verdicts.json"});
        ASSERT_TRUE(first);
    }
    void SetUp() override { fs::remove(logFile); }

    // A model folder of the test's own: the tiny model's files copied,
    // its phoneme data linked.
    fs::path copyOf(const fs::path& model, const std::string& name) { return copyModelFolder(model, folder / name); }

    KittenTts::Setup setupFor(std::vector<fs::path> candidates)
    {
        return {std::move(candidates), KittenTts::defaultSetup().checker, folder / "verdicts.json"};
    }

    static std::vector<std::string> logLines()
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(logFile));
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(16));
        return lines;
    }
    static bool logHas(const std::string& needle)
    {
        for (const auto& line : logLines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    static inline fs::path logFile;
    TempDir folder;
};

// What one utterance called back, counted on the main thread.
struct Calls {
    int starts = 0;
    int finishes = 0;
    std::function<void()> start()
    {
        return [this] { ++starts; };
    }
    std::function<void()> finish()
    {
        return [this] { ++finishes; };
    }
};

TEST_F(KittenTtsTest, LoadsTheModelAndLogsWhatItLoaded)
{
    auto tts = KittenTts::create(setupFor({copyOf(tinyModel, "m")}));
    ASSERT_TRUE(tts) << readFile(logFile);
    EXPECT_EQ(tts->sampleRate(), 24000);
    EXPECT_EQ(tts->numSpeakers(), 8);
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    const std::string& loaded = lines.back();
    EXPECT_EQ(loaded.rfind("已加载：" + (folder / "m").string() + " | 24000Hz / 8 个 speaker | sherpa-onnx 1.13.8 | ", 0), 0u)
        << loaded;
    EXPECT_TRUE(loaded.ends_with(" ms | sid 白名单 7/4/3/0")) << loaded;
}

TEST_F(KittenTtsTest, TheFirstCompleteCandidateWins)
{
    fs::path complete = copyOf(tinyModel, "complete");
    fs::path later = copyOf(tinyModel, "later");
    fs::path incomplete = copyOf(tinyModel, "incomplete");
    fs::remove(incomplete / "tokens.txt");
    EXPECT_EQ(KittenTts::locateModelDir({folder / "absent", incomplete, complete, later}), complete);
    EXPECT_EQ(KittenTts::locateModelDir({later, complete}), later);
    EXPECT_EQ(KittenTts::locateModelDir({incomplete, folder / "absent"}), std::nullopt);

    EXPECT_EQ(KittenTts::create(setupFor({incomplete})), nullptr);
    EXPECT_EQ(logLines(), std::vector<std::string>{"跳过：没有找到 tts/kitten 模型目录（朗读回退系统音色）"});
}

void write(const fs::path& file, const std::string& contents)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

class DamagedModels;
struct DamageCase {
    std::string what;
    std::function<fs::path(DamagedModels&, const fs::path& dir)> damage;
};

// Each of these ends a process that loads the folder (or throws through the
// library's C interface); the check keeps it out of this one.
class DamagedModels : public KittenTtsTest, public ::testing::WithParamInterface<DamageCase> {
public:
    fs::path copy(const fs::path& model, const std::string& name) { return copyOf(model, name); }
};

TEST_P(DamagedModels, AreRefusedAndTheProcessGoesOn)
{
    fs::path dir = GetParam().damage(*this, folder / "damaged");
    SCOPED_TRACE(GetParam().what);
    EXPECT_EQ(KittenTts::create(setupFor({dir})), nullptr);
    EXPECT_TRUE(logHas("跳过：模型目录 " + dir.string() + " 未通过检查")) << readFile(logFile);
    // The verdict is kept: the next look does not run the checker again.
    auto again = setupFor({dir});
    again.checker = folder / "no-such-checker";
    EXPECT_EQ(KittenTts::create(again), nullptr);
    EXPECT_FALSE(logHas("检查程序无法启动")) << readFile(logFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedModels,
    ::testing::Values(
        DamageCase{"metadata without the speaker count",
                   [](DamagedModels& fixture, const fs::path&) { return fixture.copy(tinyModelWithoutSpeakerCount, "damaged"); }},
        DamageCase{"voices.bin of the wrong size",
                   [](DamagedModels& fixture, const fs::path&) {
                       fs::path dir = fixture.copy(tinyModel, "damaged");
                       fs::resize_file(dir / "voices.bin", fs::file_size(dir / "voices.bin") - 24);
                       return dir;
                   }},
        DamageCase{"tokens.txt that is no token table",
                   [](DamagedModels& fixture, const fs::path&) {
                       fs::path dir = fixture.copy(tinyModel, "damaged");
                       write(dir / "tokens.txt", "a b c\nzz\n");
                       return dir;
                   }},
        DamageCase{"no phoneme data in espeak-ng-data",
                   [](DamagedModels& fixture, const fs::path&) {
                       fs::path dir = fixture.copy(tinyModel, "damaged");
                       fs::remove(dir / "espeak-ng-data");
                       fs::create_directory(dir / "espeak-ng-data");
                       return dir;
                   }},
        DamageCase{"a model file that is not a model",
                   [](DamagedModels& fixture, const fs::path&) {
                       fs::path dir = fixture.copy(tinyModel, "damaged");
                       write(dir / "model.fp32.onnx", std::string(2048, 'x'));
                       return dir;
                   }}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST_F(KittenTtsTest, AKeptVerdictIsRenewedWhenAnEntryChanges)
{
    fs::path dir = copyOf(tinyModel, "m");
    ASSERT_TRUE(KittenTts::create(setupFor({dir})));
    auto withoutChecker = setupFor({dir});
    withoutChecker.checker = folder / "no-such-checker";
    EXPECT_TRUE(KittenTts::create(withoutChecker)) << "the kept verdict serves";

    fs::last_write_time(dir / "voices.bin", fs::last_write_time(dir / "voices.bin") + 1s);
    EXPECT_EQ(KittenTts::create(withoutChecker), nullptr) << "a changed entry is checked again";
    EXPECT_TRUE(logHas("检查程序无法启动")) << readFile(logFile);
}

class Speaking : public KittenTtsTest {
protected:
    void SetUp() override
    {
        KittenTtsTest::SetUp();
        tts = KittenTts::create(setupFor({copyOf(tinyModel, "m")}));
        ASSERT_TRUE(tts);
        fs::remove(logFile);
    }
    static bool waitFor(const std::function<bool()>& done) { return dispatch::runMainUntil(done, playedWithin(kLongestSound)); }

    std::shared_ptr<KittenTts> tts;
};

// Loud enough to be speech from the tiny model; far above a null sink's silence.
constexpr double kSpeechRms = 0.01;
constexpr double kSilenceRms = 0.001;

std::span<const float> window(const std::vector<float>& samples, std::size_t from, std::size_t count)
{
    from = std::min(from, samples.size());
    return std::span<const float>(samples).subspan(from, std::min(count, samples.size() - from));
}

TEST_F(Speaking, AnUtteranceStartsOnceAndFinishesOnce)
{
    SourceRecording recording;
    ASSERT_TRUE(recording.waitUntilRecording());
    Calls calls;
    tts->speak("Hello world. This is a test.", 0, 1.0f, calls.start(), calls.finish());
    ASSERT_TRUE(waitFor([&] { return calls.finishes > 0; }));
    EXPECT_GT(rms(recording.finish()), kSpeechRms) << "nothing was heard";
    EXPECT_EQ(calls.starts, 1) << readFile(logFile);
    EXPECT_EQ(calls.finishes, 1);
    tts->stop();  // after a normal end: changes nothing
    EXPECT_EQ(calls.finishes, 1);
}

TEST_F(Speaking, ANewRequestSupersedesTheOneInProgress)
{
    Calls first, second;
    tts->speak(longText, 0, 1.0f, first.start(), first.finish());
    ASSERT_TRUE(waitFor([&] { return first.starts > 0; }));
    tts->speak("Hello world.", 1, 1.0f, second.start(), second.finish());
    ASSERT_TRUE(waitFor([&] { return second.finishes > 0; })) << readFile(logFile);
    EXPECT_EQ(first.finishes, 0);
    EXPECT_EQ(second.starts, 1);
}

TEST_F(Speaking, AStopIsHeardAsSilence)
{
    SourceRecording recording;
    ASSERT_TRUE(recording.waitUntilRecording());
    Calls calls;
    tts->speak(longText, 0, 1.0f, calls.start(), calls.finish());
    ASSERT_TRUE(waitFor([&] { return calls.starts > 0; }));
    const std::size_t rate = static_cast<std::size_t>(recording.rate());
    ASSERT_TRUE(recording.waitForFrames(recording.frames() + rate / 2, 5s));
    tts->stop();
    const std::size_t stoppedAt = recording.frames();
    // Allow the server 100 ms to fall silent, then listen for half a second.
    ASSERT_TRUE(recording.waitForFrames(stoppedAt + rate * 6 / 10, 5s));
    auto heard = recording.finish();
    EXPECT_GT(rms(window(heard, stoppedAt - rate / 2, rate / 2)), kSpeechRms) << "nothing was heard before the stop";
    EXPECT_LT(rms(window(heard, stoppedAt + rate / 10, rate / 2)), kSilenceRms) << "speech went on after the stop";
    dispatch::runMainUntil([] { return false; }, 100ms);
    EXPECT_EQ(calls.finishes, 0);
}

TEST_F(Speaking, AStopBeforeAnyAudioCallsNothingBack)
{
    Calls stopped, next;
    tts->speak(longText, 0, 1.0f, stopped.start(), stopped.finish());
    tts->stop();
    tts->stop();
    // The next utterance runs after the stopped one's job on the same queue:
    // once it has finished, nothing of the stopped one is still on its way.
    tts->speak("Hello.", 0, 1.0f, next.start(), next.finish());
    ASSERT_TRUE(waitFor([&] { return next.finishes > 0; }));
    EXPECT_EQ(stopped.finishes, 0);
    EXPECT_EQ(stopped.starts, 0);
}

struct RoleCase {
    int roleIndex;
    float speed;
    std::string logged;
};

class Roles : public Speaking, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(Roles, AreClampedToTheTableAndSpeedToItsRange)
{
    Calls calls;
    tts->speak("Hi.", GetParam().roleIndex, GetParam().speed, calls.start(), calls.finish());
    ASSERT_TRUE(waitFor([&] { return calls.finishes > 0; }));
    EXPECT_TRUE(logHas("朗读完成：" + GetParam().logged + " 样本=")) << readFile(logFile);
}

INSTANTIATE_TEST_SUITE_P(Cases, Roles,
                         ::testing::Values(RoleCase{-5, 0.2f, "sid=7 speed=0.50"}, RoleCase{9, 3.0f, "sid=0 speed=1.60"},
                                           RoleCase{1, 1.0f, "sid=4 speed=1.00"}, RoleCase{2, 1.6f, "sid=3 speed=1.60"}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

}  // namespace
}  // namespace pellora::test
