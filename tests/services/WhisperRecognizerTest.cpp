// The recognizer's rules that need no microphone: what a capture leads to
// (length, level, gain, trimming), how many threads recognition takes, and
// what damaged model files and a stop do to the real library.

#include "services/WhisperRecognizer.h"

#include "support/TempDir.h"
#include "support/TestModels.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using Outcome = CaptureVerdict::Outcome;

// Each case of a table is named by its `name`.
struct CaseName {
    // A template, so that one functor serves each parameter struct with a `name`. gtest needs
    // these names to be unique within a suite and free of spaces and punctuation.
    template <typename Info>
    std::string operator()(const Info& test) const
    {
        return test.param.name;
    }
};

// `n` samples at `level`, alternating in sign.
std::vector<float> steady(std::size_t n, float level)
{
    std::vector<float> samples(n);
    // Each sample has the same magnitude, so the peak equals `level`. Even indices are positive,
    // and tests that read a single sample rely on that sign.
    for (std::size_t i = 0; i < n; ++i) samples[i] = i % 2 ? -level : level;
    return samples;
}

// `n` samples of `quiet` with `loud` from `from` up to `to`.
std::vector<float> burst(std::size_t n, std::size_t from, std::size_t to, float quiet = 0.001f, float loud = 0.5f)
{
    auto samples = steady(n, quiet);
    // `to` is exclusive and must not exceed `n`, as nothing checks it here. The sign follows the
    // index in the whole capture, so even indices stay positive in the loud part too.
    for (std::size_t i = from; i < to; ++i) samples[i] = i % 2 ? -loud : loud;
    return samples;
}

// --- level -----------------------------------------------------------------------

struct LevelCase {
    const char* name;
    // In samples at 16000 a second: 4800 are 0.3 s.
    std::size_t count;
    float peak;
    Outcome outcome;
    // Stays 1 for a capture that is refused.
    float gain;
};

class CaptureLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CaptureLevelTest, DecidesAndGains)
{
    const auto& c = GetParam();
    auto verdict = WhisperRecognizer::judgeCapture(steady(c.count, c.peak));
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_FLOAT_EQ(verdict.gain, c.gain);
    // Peak and samples are compared only for a capture that goes on to recognition. The peak is
    // the one before the gain, while the samples already carry it: 0.1 at gain 7 gives a peak of
    // 0.1 and a first sample of 0.7.
    if (c.outcome == Outcome::recognise) {
        EXPECT_FLOAT_EQ(verdict.peak, c.peak);
        ASSERT_EQ(verdict.samples.size(), c.count);  // a steady level is never trimmed
        EXPECT_FLOAT_EQ(verdict.samples[0], c.peak * c.gain);
    }
}

// The length is judged before the level, so an empty capture is too short rather than silent. A
// peak of 0.1 is raised to 0.7, hence gain 7; 0.001 would need 700 and gets 8. From 0.15 upwards
// nothing is raised, and 0.0005, the quietest level let through here, also keeps gain 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureLevelTest,
    ::testing::Values(LevelCase{"shorterThanThreeTenths", 4799, 0.5f, Outcome::tooShort, 1.0f},
                      LevelCase{"threeTenths", 4800, 0.5f, Outcome::recognise, 1.0f},
                      LevelCase{"empty", 0, 0.0f, Outcome::tooShort, 1.0f},
                      LevelCase{"silent", 16000, 0.0004f, Outcome::silent, 1.0f},
                      LevelCase{"digitalSilence", 16000, 0.0f, Outcome::silent, 1.0f},
                      LevelCase{"justAudible", 16000, 0.0005f, Outcome::recognise, 1.0f},
                      LevelCase{"veryQuiet", 16000, 0.001f, Outcome::recognise, 8.0f},
                      LevelCase{"quiet", 16000, 0.1f, Outcome::recognise, 7.0f},
                      LevelCase{"loud", 16000, 0.2f, Outcome::recognise, 1.0f},
                      LevelCase{"justLoudEnough", 16000, 0.15f, Outcome::recognise, 1.0f}),
    CaseName());

// --- trimming --------------------------------------------------------------------

struct TrimCase {
    const char* name;
    std::vector<float> samples;
    // Counted in samples; together they must add up to the size of the input.
    std::size_t kept, headCut, tailCut;
};

class TrimSilenceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimSilenceTest, CutsQuietEnds)
{
    const auto& c = GetParam();
    auto trimmed = WhisperRecognizer::trimSilence(c.samples);
    EXPECT_EQ(trimmed.samples.size(), c.kept);
    EXPECT_EQ(trimmed.headCut, c.headCut);
    EXPECT_EQ(trimmed.tailCut, c.tailCut);
    // Checks the table rather than the trimming: a slip in a case's numbers stops here, before
    // headCut is used as an index.
    ASSERT_EQ(c.headCut + c.kept + c.tailCut, c.samples.size());
    if (c.kept > 0) {
        EXPECT_EQ(trimmed.samples.front(), c.samples[c.headCut]);
    }
}

// In the first case the speech covers 72000 to 88000. With 1920 samples (0.12 s) on each side the
// kept span is 70080 to 89920, which leaves 70080 to cut at either end. At an edge of the capture
// the padding has no room, so speech at the start keeps 16000 + 1920 = 17920. Only the first and
// last loud samples set the span: quiet between them stays, as loudFirstAndLast shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimSilenceTest,
    ::testing::Values(
        // one second of speech in the middle of ten: the speech and 0.12 s on each side
        TrimCase{"speechInTheMiddle", burst(160000, 72000, 88000), 16000 + 2 * 1920, 70080, 70080},
        TrimCase{"loudAtBothEnds", burst(160000, 0, 160000), 160000, 0, 0},
        TrimCase{"loudFirstAndLast", [] { auto s = steady(50000, 0.001f); s.front() = s.back() = 0.5f; return s; }(),
                 50000, 0, 0},
        TrimCase{"speechAtTheStart", burst(160000, 0, 16000), 17920, 0, 160000 - 17920},
        TrimCase{"speechAtTheEnd", burst(160000, 144000, 160000), 17920, 160000 - 17920, 0},
        // 960 loud samples and the padding make exactly 0.3 s: trimmed; one fewer is too short to trim
        TrimCase{"paddedSpanOfThreeTenths", burst(160000, 80000, 80960), 4800, 78080, 160000 - 82880},
        TrimCase{"paddedSpanBelowThreeTenths", burst(160000, 80000, 80959), 160000, 0, 0},
        // nothing reaches the floor of 0.005: nothing counts as loud, and the whole passes
        TrimCase{"allQuiet", steady(160000, 0.004f), 160000, 0, 0},
        TrimCase{"empty", {}, 0, 0, 0}),
    CaseName());

TEST(CaptureVerdict, TrimsAfterTheGain)
{
    // Quiet speech (peak 0.1, gain 7) in ten seconds of near silence.
    auto verdict = WhisperRecognizer::judgeCapture(burst(160000, 72000, 88000, 0.001f, 0.1f));
    ASSERT_EQ(verdict.outcome, Outcome::recognise);
    EXPECT_FLOAT_EQ(verdict.gain, 7.0f);
    EXPECT_EQ(verdict.headCut, 70080u);
    EXPECT_EQ(verdict.tailCut, 70080u);
    // Tests cut and gain together: 70080 + 1920 = 72000 is the first sample of the speech,
    // positive because its index is even, and 0.1 * 7 = 0.7.
    EXPECT_FLOAT_EQ(verdict.samples[1920], 0.7f);
}

// --- threads ---------------------------------------------------------------------

TEST(RecognitionThreads, HalfOfTheProcessorsTheProcessMayUseWithinTwoToEightButOneAlone)
{
    // Halves are rounded down, so 5 gives 2 and 7 gives 3. A count of 0 is raised to the minimum
    // of 2 and is not treated like a single processor; 64 would give 32 and is held at 8.
    struct Case {
        unsigned processors;
        int threads;
    } cases[] = {{0, 2}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {12, 6}, {16, 8}, {64, 8}};
    for (const auto& c : cases) EXPECT_EQ(WhisperRecognizer::threadsFor(c.processors), c.threads) << c.processors;
}

// As `taskset -c N` leaves a whole process: one processor to run on.
TEST(RecognitionThreads, OneWhereTheProcessMayRunOnOneProcessorOnly)
{
    cpu_set_t allowed;
    // Processor 0 may be closed to this process, so the test takes the first one from its own
    // mask. The search below ends because a successful call gives at least one processor.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    int threads = 0;
    // Affinity belongs to a thread on Linux. Narrowing a thread of its own leaves the test's main
    // thread, and so the later tests, with all their processors. The join makes `threads` ready to
    // read.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // The count must be asked for on the narrowed thread. If the affinity cannot be set,
        // `threads` stays 0 and the test fails instead of passing untested.
        if (sched_setaffinity(0, sizeof one, &one) == 0) threads = WhisperRecognizer::recognitionThreads();
    }).join();
    EXPECT_EQ(threads, 1);
}

// --- the library and damaged models ----------------------------------------------

// Two seconds of a buzzing tone, loud enough for any detector.
std::vector<float> buzz()
{
    // 32000 samples at 16000 a second.
    std::vector<float> samples(32000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

TEST(WhisperLibrary, RecognisesTheScriptedText)
{
    auto context = WhisperRecognizer::loadModel(testModels().hello, false);
    // Fatal, because the next step uses the raw pointer of this context.
    ASSERT_TRUE(context);
    auto transcript = WhisperRecognizer::recognise(context.get(), buzz(), std::nullopt);
    EXPECT_TRUE(transcript.ok) << transcript.failure;
    // The input is only a tone, so the words come from the test model and not from any speech.
    EXPECT_EQ(transcript.text, "hello world");
}

// What the damage must lead to: a normal run, a model that loads but whose run reports a failure,
// or no context at all.
enum class Damage { recognises, failsToRecognise, failsToLoad };

struct DamagedModelCase {
    const char* name;
    // Changes the bytes of the test's own copy in place; the model file on disk stays whole for
    // the other cases.
    std::function<void(std::string& model)> damage;
    Damage expected;
};

// Where things are in the legacy container: magic, eleven dimensions, the mel
// filters (80 x 201 floats after their two sizes), then the vocabulary's size.
constexpr std::size_t kDimensions = 4;
// 4 + 44 + 8 + 64320 + 4 = 64380, where the length of the first entry stands. The vocabulary's
// size is the four bytes before it.
constexpr std::size_t kVocabularyStart = 4 + 11 * 4 + 8 + 80 * 201 * 4 + 4;

void put32(std::string& model, std::size_t at, std::int32_t value)
{
    // Writes four bytes over four, so the model keeps its length and the offsets behind them still
    // hold. The value goes in with the byte order of the machine.
    model.replace(at, 4, reinterpret_cast<const char*>(&value), 4);
}

// The offset of the text of vocabulary entry `index`.
std::size_t wordAt(const std::string& model, int index)
{
    // An entry is a four-byte length followed by its text, so the way to one leads through those
    // before it. memcpy reads the length because it may lie at any alignment. The index must be
    // within the vocabulary, as the walk does not look for its end.
    std::size_t at = kVocabularyStart;
    for (int i = 0; i < index; ++i) {
        std::uint32_t length = 0;
        std::memcpy(&length, model.data() + at, 4);
        at += 4 + length;
    }
    // Steps over the entry's own length. Taking 4 off the result gives the start of the entry,
    // which is where cutAfterTheVocabulary cuts.
    return at + 4;
}

class DamagedModelTest : public ::testing::TestWithParam<DamagedModelCase> {};

TEST_P(DamagedModelTest, NeverEndsTheProcess)
{
    const auto& c = GetParam();
    std::string model = readFile(testModels().hello);
    c.damage(model);
    // Has to live until the model is loaded, since the file lies inside it.
    TempDir dir;
    auto file = dir.write("ggml-tiny.en.bin", model);
    auto context = WhisperRecognizer::loadModel(file, false);
    if (c.expected == Damage::failsToLoad) {
        EXPECT_FALSE(context);
        return;
    }
    ASSERT_TRUE(context);
    auto transcript = WhisperRecognizer::recognise(context.get(), buzz(), std::nullopt);
    if (c.expected == Damage::recognises) {
        EXPECT_TRUE(transcript.ok) << transcript.failure;
        return;
    }
    EXPECT_FALSE(transcript.ok);
    // An error inside the library must come back as a text in the transcript, not as an exception
    // that leaves recognise.
    EXPECT_TRUE(transcript.failure.starts_with("识别失败（whisper")) << transcript.failure;
}

// The dimensions are four bytes each, so + 8 is the third and + 12 the fourth. Both one byte too
// few and four too many are refused, so the file has to end exactly where its contents do.
// vocabularyOverstatesItsSize writes the largest 32-bit signed number, far more entries than the
// file can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedModelTest,
    ::testing::Values(
        DamagedModelCase{"empty", [](std::string& m) { m.clear(); }, Damage::failsToLoad},
        DamagedModelCase{"notAModel", [](std::string& m) { m.assign(100000, 'x'); }, Damage::failsToLoad},
        DamagedModelCase{"cutInTheHeader", [](std::string& m) { m.resize(30); }, Damage::failsToLoad},
        DamagedModelCase{"cutInTheFilters", [](std::string& m) { m.resize(20000); }, Damage::failsToLoad},
        DamagedModelCase{"cutInTheVocabulary", [](std::string& m) { m.resize(kVocabularyStart + 200000); },
                         Damage::failsToLoad},
        DamagedModelCase{"cutAfterTheVocabulary", [](std::string& m) { m.resize(wordAt(m, 50256) - 4); },
                         Damage::failsToLoad},
        DamagedModelCase{"cutInTheWeights", [](std::string& m) { m.resize(m.size() / 2); }, Damage::failsToLoad},
        DamagedModelCase{"cutByOneByte", [](std::string& m) { m.pop_back(); }, Damage::failsToLoad},
        DamagedModelCase{"trailingBytes", [](std::string& m) { m += "junk"; }, Damage::failsToLoad},
        DamagedModelCase{"headsDoNotDivideTheState", [](std::string& m) { put32(m, kDimensions + 12, 3); },
                         Damage::failsToLoad},
        DamagedModelCase{"headerDisagreesWithTheTensors", [](std::string& m) { put32(m, kDimensions + 8, 128); },
                         Damage::failsToLoad},
        DamagedModelCase{"vocabularyOverstatesItsSize", [](std::string& m) { put32(m, kVocabularyStart - 4, 0x7fffffff); },
                         Damage::failsToLoad},
        // The decoder looks the single space up by its text; without it the
        // library throws from inside the run.
        DamagedModelCase{"noSpaceInTheVocabulary", [](std::string& m) { m[wordAt(m, 220)] = 'X'; },
                         Damage::failsToRecognise},
        DamagedModelCase{"noiseInTheWeights",
                         [](std::string& m) {
                             // Overwrites every seventh byte in a stretch of 4000 and leaves the
                             // length alone. Loading does not notice changed weights, and the run
                             // still has to end normally.
                             for (std::size_t i = m.size() / 2; i < m.size() / 2 + 4000; i += 7) m[i] = static_cast<char>(i);
                         },
                         Damage::recognises}),
    CaseName());

// --- stopping a run ---------------------------------------------------------------

TEST(WhisperLibrary, StopsARunWhenAskedToAndSaysSo)
{
    auto context = WhisperRecognizer::loadModel(testModels().hello, false);
    ASSERT_TRUE(context);
    // Thirty seconds instead of the two of buzz(), to give the run time to ask more than three
    // times.
    std::vector<float> halfAMinute(30 * 16000);
    for (std::size_t i = 0; i < halfAMinute.size(); ++i)
        halfAMinute[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    int asked = 0;
    // Answers no three times and yes from the fourth call on, so the stop falls into a run that
    // has already begun.
    auto stopped = WhisperRecognizer::recognise(context.get(), halfAMinute, std::nullopt, 2, [&] { return ++asked > 3; });
    EXPECT_TRUE(stopped.stopped);
    // A stopped run is not ok either, so a caller has to look at `stopped` to tell it from a
    // failure.
    EXPECT_FALSE(stopped.ok);
    EXPECT_GT(asked, 3) << "the library asked while it ran";

    // Not asked to stop: the same run goes to its end.
    auto whole = WhisperRecognizer::recognise(context.get(), buzz(), std::nullopt, 2, [] { return false; });
    // This run uses the context of the stopped one, so a stop must leave the context fit for
    // another run.
    EXPECT_TRUE(whole.ok) << whole.failure;
    EXPECT_FALSE(whole.stopped);
    EXPECT_EQ(whole.text, "hello world");
}

// --- the voice-activity model ------------------------------------------------------

struct VadCase {
    const char* name;
    std::function<void(std::string& model)> damage;
    // False where usableVadModel must return nothing.
    bool usable;
};

// Where things are in a voice-activity model: magic, the type's length and
// text ("silero-16k"), version, window and context, the layer count.
constexpr std::size_t kVadLayers = 4 + 4 + 10 + 12 + 8;
// 38 + 4 + 48 + 16 = 106, the size to which cutAfterTheHeader shortens the model.
constexpr std::size_t kVadFirstTensor = kVadLayers + 4 + 4 * 12 + 16;

class VoiceActivityModelTest : public ::testing::TestWithParam<VadCase> {};

TEST_P(VoiceActivityModelTest, ADamagedOneIsLeftOut)
{
    const auto& c = GetParam();
    // XDG_DATA_HOME must be set, since getenv gives null otherwise, and must name a scratch
    // directory: the next step deletes the whole models folder below it.
    const fs::path models = fs::path(std::getenv("XDG_DATA_HOME")) / "Pellora/models";
    fs::remove_all(models);
    fs::create_directories(models);
    const fs::path log = fs::path(std::getenv("XDG_DATA_HOME")) / "Pellora/stt_log.txt";
    // The log is removed first, so that a line found in it later was written by this case.
    fs::remove(log);
    std::string model = readFile(testModels().vadEnergy);
    c.damage(model);
    // The stream is a temporary and closes at the end of this statement, so the model is complete
    // on disk before it is looked for.
    std::ofstream(models / "ggml-silero-v5.1.2.bin", std::ios::binary) << model;

    auto vad = WhisperRecognizer::usableVadModel();
    if (!c.usable) {
        EXPECT_EQ(vad, std::nullopt);
        // Leaving the model out must not pass unnoticed: the log has to name the file and say that
        // this recognition goes without voice detection.
        EXPECT_NE(readFile(log).find("语音检测模型无法使用，本次识别不做语音检测：" + (models / "ggml-silero-v5.1.2.bin").string()),
                  std::string::npos);
        return;
    }
    ASSERT_EQ(vad, models / "ggml-silero-v5.1.2.bin");
    auto context = WhisperRecognizer::loadModel(testModels().hello, false);
    ASSERT_TRUE(context);
    auto transcript = WhisperRecognizer::recognise(context.get(), buzz(), vad);
    EXPECT_TRUE(transcript.ok) << transcript.failure;
    EXPECT_EQ(transcript.text, "hello world");
}

// notAModel keeps the original length, so the contents alone must give it away. Damage to the
// structure makes a model unusable, while changed weights do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceActivityModelTest,
    ::testing::Values(
        VadCase{"whole", [](std::string&) {}, true},
        VadCase{"cutTo30Bytes", [](std::string& m) { m.resize(30); }, false},
        VadCase{"cutAfterTheHeader", [](std::string& m) { m.resize(kVadFirstTensor); }, false},
        VadCase{"cutInTheWeights", [](std::string& m) { m.resize(m.size() / 2); }, false},
        VadCase{"cutByOneByte", [](std::string& m) { m.pop_back(); }, false},
        VadCase{"trailingBytes", [](std::string& m) { m += "junk"; }, false},
        VadCase{"notAModel", [](std::string& m) { m.assign(m.size(), 'x'); }, false},
        VadCase{"threeLayers", [](std::string& m) { put32(m, kVadLayers, 3); }, false},
        VadCase{"aTensorTwice",
                [](std::string& m) {
                    // The last tensor (the final bias, one float) renamed as the one before it.
                    const std::string bias = "_model.decoder.decoder.2.bias", weight = "_model.decoder.decoder.2.weight";
                    // Searching from the end finds the name of the last tensor.
                    auto at = m.rfind(bias);
                    // The new name is two bytes longer, 31 instead of 29, so the rest of the file
                    // moves back by two. `at` still holds, because nothing before it has changed.
                    m.replace(at, bias.size(), weight);
                    // The name's length must follow the new name. With the old one the reader
                    // would stop the name two bytes early, and the case would no longer be about a
                    // tensor that comes twice.
                    put32(m, at - 12, static_cast<std::int32_t>(weight.size()));  // before type and one extent
                },
                false},
        VadCase{"noiseInTheWeights",
                [](std::string& m) {
                    // Only values change here, neither names nor sizes, so the model stays usable
                    // and the run must still give the text.
                    for (std::size_t i = m.size() / 2; i < m.size() / 2 + 400; i += 7) m[i] = 0;
                },
                true}),
    CaseName());

}  // namespace
}  // namespace pellora::test
