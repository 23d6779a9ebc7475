// The speech front in front of a real page: which events frame speech for
// each voice when requests supersede, stop or carry no text, what is heard,
// the speaking time it records, and the rebuild after a voice pack.

#include "services/TtsEngine.h"

#include "channel/EventsBus.h"
#include "platform/CredentialStore.h"
#include "platform/UserDefaults.h"
#include "services/BillingClient.h"
#include "services/BillingMeter.h"
#include "services/KittenTts.h"
#include "support/PageHarness.h"
#include "support/PrefsStore.h"
#include "support/Signal.h"
#include "support/SoundServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path tinyModel = PELLORA_TINY_KITTEN_DIR;

// A few seconds of speech with either voice; the longest sound of this file's
// texts is that one read by the system voice, about 7 s.
constexpr auto kLongestSound = 8s;
const std::string longText =
    "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore. "
    "Peter Piper picked a peck of pickled peppers.";
const std::string shortText = "Hello world.";

enum class Voice { offline, system };

class TtsEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // SetUpTestSuite runs once for each suite built on this fixture, but a function-local
        // static is made only at the first call. So the suites share one folder that lasts until
        // the process ends, and `verdicts` keeps pointing into it.
        static TempDir data;
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        verdicts = data.path() / "verdicts.json";
    }

    static std::shared_ptr<KittenTts> loadTinyModel()
    {
        return KittenTts::create({{tinyModel}, KittenTts::defaultSetup().checker, verdicts});
    }

    // A factory that returns null is how a test asks for the system voices: the engine then
    // reports the Linux label. Each call also puts one "tts_ready" on the page, which the helpers
    // below count as the first event.
    std::shared_ptr<TtsEngine> build(Voice voice)
    {
        auto makeKitten = voice == Voice::offline ? TtsEngine::KittenFactory(loadTinyModel)
                                                  : TtsEngine::KittenFactory([] { return nullptr; });
        return TtsEngine::create(page.events(), prefs, ledger, makeKitten);
    }

    // Events after "tts_ready", in order, once `count` have come.
    std::vector<PageEvent> eventsAfterReady(std::size_t count)
    {
        // One more than asked for, because "tts_ready" comes first: two speech events mean waiting
        // for three.
        auto events = page.waitForEvents(count + 1, playedWithin(kLongestSound));
        EXPECT_FALSE(events.empty());
        // After a timeout the list may be empty, and erasing from an empty vector is undefined.
        if (!events.empty()) events.erase(events.begin());
        return events;
    }

    // Waits for `count` events after "tts_ready", then makes sure nothing
    // more was on its way: a marker sent now comes right after them.
    std::vector<PageEvent> exactlyAfterReady(std::size_t count)
    {
        auto events = eventsAfterReady(count);
        page.events()->emit("marker", "", "", "");
        // For two expected events this waits for four: "tts_ready", the two and the marker. An
        // unexpected event sent earlier arrives ahead of the marker and takes the fourth place.
        auto all = page.waitForEvents(count + 2, playedWithin(kLongestSound));
        EXPECT_EQ(all.back(), (PageEvent{"marker", "", "", ""}));
        return events;
    }

    bool waitForEvent(const PageEvent& wanted)
    {
        // Each turn waits up to 50 ms for one event beyond those already seen, then searches the
        // whole list again. An event that came before the call therefore matches at once.
        std::size_t seen = 0;
        return page.runUntil(
            [&] {
                auto events = page.waitForEvents(seen + 1, 50ms);
                seen = events.size();
                return std::find(events.begin(), events.end(), wanted) != events.end();
            },
            playedWithin(kLongestSound));
    }

    // Reads the pending records from the defaults, where they stay because the ledger is never
    // given a token. Before the first record the key is absent, and the empty text stands for no
    // records.
    std::vector<std::int64_t> recordedSeconds()
    {
        std::vector<std::int64_t> secs;
        for (const auto& rec : BillingMeter::loadRecs(defaults.value(BillingMeter::kPendKey).value_or("").get<std::string>()))
            if (rec.kind == "tts") secs.push_back(rec.secs);
        return secs;
    }

    static inline fs::path verdicts;
    TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    CredentialStore credentials{dir / "credentials.json", CredentialStore::Backend::file};
    std::shared_ptr<PrefsStore> prefs = std::make_shared<PrefsStore>(defaults, credentials);
    std::shared_ptr<BillingMeter> ledger =
        std::make_shared<BillingMeter>(std::make_shared<BillingClient>("http://127.0.0.1:9/asr"), defaults);
    PageHarness page;
};

TEST_F(TtsEngineTest, TellsThePageWhichVoiceServes)
{
    struct Case {
        Voice voice;
        std::string label;
    } cases[] = {{Voice::offline, "离线神经语音 · 4 个音色"}, {Voice::system, "Linux 语音 · 4 个音色"}};
    // Both engines report to the same page, so the final check sees one "tts_ready" for each, in
    // the order of the cases. No voice preference is set, so the first voice is current.
    for (const auto& c : cases) {
        auto tts = build(c.voice);
        EXPECT_TRUE(tts->ready());
        EXPECT_EQ(tts->engineName(), c.label);
        EXPECT_EQ(nlohmann::json::parse(tts->voicesJSON()).size(), 4u);
        EXPECT_EQ(tts->currentVoiceName(), nlohmann::json::parse(tts->voicesJSON())[0]["label"]);
    }
    EXPECT_EQ(page.waitForEvents(2), (std::vector<PageEvent>{{"tts_ready", "1", "离线神经语音 · 4 个音色", ""},
                                                            {"tts_ready", "1", "Linux 语音 · 4 个音色", ""}}));
}

// One step of a sequence: speak a text, stop, or wait until speech is heard.
struct Step {
    enum Kind { speak, stop, waitStart } kind;
    std::string text;
};

struct SequenceCase {
    std::string what;
    Voice voice;
    std::vector<Step> steps;
    std::vector<PageEvent> expected;
};

class Sequences : public TtsEngineTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequences, FrameSpeechWithTheRightEvents)
{
    auto tts = build(GetParam().voice);
    // The steps follow one another without a pause, which is how a stop or a second text gets in
    // before the first sound. Only waitStart holds the sequence until the page has been told that
    // speech began.
    for (const auto& step : GetParam().steps) {
        switch (step.kind) {
        case Step::speak: tts->speak(step.text); break;
        case Step::stop: tts->stop(); break;
        // Going on without a start would turn a stop while speaking into a stop before audio, so a
        // timeout ends the test.
        case Step::waitStart: ASSERT_TRUE(waitForEvent({"tts_start", "mac", "", ""})); break;
        }
    }
    EXPECT_EQ(exactlyAfterReady(GetParam().expected.size()), GetParam().expected) << GetParam().what;
}

// The second field tells the events' causes apart: "mac" marks a start and a natural end,
// "stopped" an end by a stop or, with the system voices, by a newer text, and an empty field a
// request with nothing to say.
const PageEvent started{"tts_start", "mac", "", ""};
const PageEvent done{"tts_done", "mac", "", ""};
const PageEvent stopped{"tts_done", "stopped", "", ""};
const PageEvent empty{"tts_done", "", "", ""};
// Globals of one source file are initialised in order of definition, so the two texts must stay
// above the steps that copy them.
const Step speakShort{Step::speak, shortText};
const Step speakLong{Step::speak, longText};
// U+2028, the line separator, lies outside ASCII: a check for ASCII white space alone would take
// this text for something to say.
const Step speakBlank{Step::speak, " \n\t\u2028 "};
const Step stop{Step::stop, ""};
const Step waitStart{Step::waitStart, ""};

// The voices differ when speech is cut short. Offline, a superseded text leaves no event and a
// stop sends one "stopped". With the system voices the cancelled utterance sends a "stopped" of
// its own: a second text gives one, and a stop during speech gives two, the stop's and the
// utterance's. Blank text gets its empty end at once while the running speech carries on to its
// "mac" end.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sequences,
    ::testing::Values(
        SequenceCase{"offline: blank text", Voice::offline, {speakBlank}, {empty}},
        SequenceCase{"offline: one text", Voice::offline, {speakShort}, {started, done}},
        SequenceCase{"offline: a second text supersedes the first silently", Voice::offline, {speakLong, speakShort}, {started, done}},
        SequenceCase{"offline: a stop before the first chunk", Voice::offline, {speakLong, stop}, {stopped}},
        SequenceCase{"offline: a stop while speaking", Voice::offline, {speakLong, waitStart, stop}, {started, stopped}},
        SequenceCase{"offline: a stop with nothing speaking", Voice::offline, {stop}, {stopped}},
        SequenceCase{"offline: blank text does not interrupt", Voice::offline, {speakLong, waitStart, speakBlank}, {started, empty, done}},
        SequenceCase{"system: blank text", Voice::system, {speakBlank}, {empty}},
        SequenceCase{"system: one text", Voice::system, {speakShort}, {started, done}},
        SequenceCase{"system: a second text cancels the first", Voice::system, {speakLong, speakShort}, {stopped, started, done}},
        SequenceCase{"system: a stop before audio", Voice::system, {speakLong, stop}, {stopped, stopped}},
        SequenceCase{"system: a stop while speaking", Voice::system, {speakLong, waitStart, stop}, {started, stopped, stopped}},
        SequenceCase{"system: a stop with nothing speaking", Voice::system, {stop}, {stopped}},
        SequenceCase{"system: blank text does not interrupt", Voice::system, {speakLong, waitStart, speakBlank}, {started, empty, done}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

class Hearing : public TtsEngineTest, public ::testing::WithParamInterface<Voice> {};

TEST_P(Hearing, SpeechIsHeardAndMeteredAndAStopSilencesIt)
{
    SourceRecording recording;
    ASSERT_TRUE(recording.waitUntilRecording());
    auto tts = build(GetParam());
    tts->speak(longText);
    auto heard = eventsAfterReady(2);
    EXPECT_EQ(heard, (std::vector<PageEvent>{started, done}));
    EXPECT_GT(rms(recording.finish()), 0.01) << "nothing was heard";
    auto secs = recordedSeconds();
    ASSERT_EQ(secs.size(), 1u);
    EXPECT_GE(secs[0], 1);

    SourceRecording again;
    ASSERT_TRUE(again.waitUntilRecording());
    const std::size_t rate = static_cast<std::size_t>(again.rate());
    tts->speak(longText);
    ASSERT_TRUE(waitForEvent({"tts_start", "mac", "", ""}));
    ASSERT_TRUE(again.waitForFrames(again.frames() + rate / 2, 5s));
    tts->stop();
    const std::size_t stoppedAt = again.frames();
    // These 0.6 s cover the 0.1 s skipped below, for sound already on its way, and the 0.5 s that
    // must be silent: at 48 kHz 28800 frames, 4800 skipped and 24000 measured.
    ASSERT_TRUE(again.waitForFrames(stoppedAt + rate * 6 / 10, 5s));
    auto samples = again.finish();
    auto after = std::span<const float>(samples).subspan(std::min(samples.size(), stoppedAt + rate / 10));
    EXPECT_LT(rms(after.first(std::min(after.size(), rate / 2))), 0.001) << "speech went on after the stop";
}

INSTANTIATE_TEST_SUITE_P(Voices, Hearing, ::testing::Values(Voice::offline, Voice::system),
                         [](const auto& param) { return param.param == Voice::offline ? "offline" : "system"; });

struct EndCase {
    Voice voice;
    bool shortLatency;  // else the null sink's own, 2 s
};

class EndOfSpeech : public TtsEngineTest, public ::testing::WithParamInterface<EndCase> {};

// The page hears that speech has ended once the server has played it: within
// the sound's length and the sink's latency, and never before the sound was
// heard, over several utterances in a row.
TEST_P(EndOfSpeech, IsToldOnceTheServerHasPlayedTheSound)
{
    using Clock = std::chrono::steady_clock;
    std::optional<ShortLatency> shortLatency;
    if (GetParam().shortLatency) shortLatency.emplace(10ms);
    // Read while nothing plays: each utterance opens a stream of its own, and
    // between two of them the sink may fall back to this latency.
    const double latency = std::chrono::duration<double>(configuredLatency()).count();
    auto tts = build(GetParam().voice);
    // Index of the next event to come. Only "tts_ready" is there at first, so the first start is
    // events[1] and its end events[2]; `seen` then becomes 3, and each further utterance adds two.
    std::size_t seen = page.waitForEvents(1).size();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("utterance " + std::to_string(run));
        // A recording of its own latency, which does not shorten the sink's.
        const auto recordingLatency = GetParam().shortLatency ? 10ms : 2000ms;
        SourceRecording recording("speaker.monitor", 48000, recordingLatency);
        ASSERT_TRUE(recording.waitUntilRecording());
        // The start is seen late on a busy machine, which shortens the time
        // measured from it: the earliest bound counts from the request.
        const auto askedAt = Clock::now();
        tts->speak("Hi.");
        // On a busy machine the end of so short a sound may be seen together
        // with its start: the time measured from the start is then shorter.
        auto events = page.waitForEvents(seen + 1, playedWithin(0s));
        ASSERT_GE(events.size(), seen + 1);
        ASSERT_EQ(events[seen], started);
        const auto startedAt = Clock::now();
        events = page.waitForEvents(seen + 2, playedWithin(1s));
        const auto doneAt = Clock::now();
        const double took = std::chrono::duration<double>(doneAt - startedAt).count();
        const double sinceAsked = std::chrono::duration<double>(doneAt - askedAt).count();
        ASSERT_EQ(events.size(), seen + 2);
        ASSERT_EQ(events.back(), done);
        seen = events.size();
        // All of the sound is in the recording once the recorder's own latency has passed.
        const auto tail = recordingLatency + 200ms;
        // The tail is in milliseconds, hence the division: with the short latency it is 210 ms, or
        // 10080 frames at 48 kHz, and with the long one 2200 ms, or 105600.
        recording.waitForFrames(recording.frames() + static_cast<std::size_t>(recording.rate()) * tail.count() / 1000, tail + 5s);
        const double sound = soundSeconds(recording.finish(), recording.rate());
        ASSERT_GT(sound, 0.05) << "nothing was heard";
        // A sound of 0.4 s on a sink set to 2 s may be reported ended up to 2.7 s after its start
        // was seen; 0.3 s of that is slack.
        EXPECT_LE(took, sound + latency + 0.3) << "the sound lasted " << sound << " s, the sink's latency is " << latency << " s";
        EXPECT_GE(sinceAsked, sound - 0.05) << "the end was told before the sound had played";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndOfSpeech,
                         ::testing::Values(EndCase{Voice::offline, false}, EndCase{Voice::offline, true},
                                           EndCase{Voice::system, false}, EndCase{Voice::system, true}),
                         [](const auto& param) {
                             return std::string(param.param.voice == Voice::offline ? "offline" : "system") +
                                    (param.param.shortLatency ? "ShortLatency" : "LongLatency");
                         });

TEST_F(TtsEngineTest, ReadsRatePitchAndVoiceFromThePreferences)
{
    // A number counts only if the whole text is one: "1.5" is taken, but "fast", "1.2x" and " 2"
    // with its leading space give 1.0. A voice is given by index, as in "n:2", or by its label,
    // which finds index 3 here; "n:9" lies beyond the four voices and falls back to 0.
    struct Case {
        std::string rate, pitch, voice;
        float wantRate, wantPitch;
        int wantVoice;
    } cases[] = {
        {"", "", "", 1.0f, 1.0f, 0},
        {"1.5", "0.8", "n:2", 1.5f, 0.8f, 2},
        {"fast", "1.2x", "Jasper · APP同款男声", 1.0f, 1.0f, 3},
        {" 2", "0", "n:9", 1.0f, 0.0f, 0},  // no range check here: the voices clamp
    };
    for (const auto& c : cases) {
        prefs->set("rate", c.rate);
        prefs->set("pitch", c.pitch);
        prefs->set("voice", c.voice);
        auto tts = build(Voice::offline);
        EXPECT_FLOAT_EQ(tts->rate, c.wantRate) << c.rate;
        EXPECT_FLOAT_EQ(tts->pitch, c.wantPitch) << c.pitch;
        EXPECT_EQ(tts->voiceIndex(), c.wantVoice) << c.voice;
    }
}

TEST_F(TtsEngineTest, ARebuildLoadsTheNewModelRereadsTheVoiceAndTellsThePage)
{
    // The factory captures this flag by reference and is asked again at each reload, so setting it
    // plays the part of a voice pack being installed.
    bool installed = false;
    auto tts = TtsEngine::create(page.events(), prefs, ledger, [&] { return installed ? loadTinyModel() : nullptr; });
    int changes = 0;
    tts->onChanged = [&] { ++changes; };
    prefs->set("voice", "n:3");
    // Picks a voice for this engine without touching the preference, so the reload below goes back
    // to index 3 instead of keeping 1.
    tts->setVoiceName("n:1");

    tts->reloadOffline();  // nothing installed yet: still the system voices, and still told
    EXPECT_EQ(tts->voiceIndex(), 3);
    installed = true;
    tts->reloadOffline();
    // Both reloads count, also the first, which found no model; creation does not, because the
    // callback was set after it.
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(tts->offline());
    EXPECT_EQ(tts->currentVoiceName(), "Jasper · APP同款男声");
    EXPECT_EQ(page.waitForEvents(3), (std::vector<PageEvent>{{"tts_ready", "1", "Linux 语音 · 4 个音色", ""},
                                                            {"tts_ready", "1", "Linux 语音 · 4 个音色", ""},
                                                            {"tts_ready", "1", "离线神经语音 · 4 个音色", ""}}));
    tts->speak(shortText);
    auto events = page.waitForEvents(5, playedWithin(kLongestSound));
    EXPECT_EQ(std::vector<PageEvent>(events.begin() + 3, events.end()), (std::vector<PageEvent>{started, done}));
}

TEST(TtsEngineThreads, EveryCallFromAnotherThreadAbortsInDebugBuilds)
{
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    CredentialStore credentials{dir / "credentials.json", CredentialStore::Backend::file};
    auto prefs = std::make_shared<PrefsStore>(defaults, credentials);
    auto ledger = std::make_shared<BillingMeter>(std::make_shared<BillingClient>("http://127.0.0.1:9/asr"), defaults);
    auto events = std::make_shared<EventsBus>();
    auto tts = TtsEngine::create(events, prefs, ledger, [] { return nullptr; });
    // Blank text has a case of its own because it is answered without any speech, and that path
    // must check the thread too.
    struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"create", [&] { TtsEngine::create(events, prefs, ledger, [] { return nullptr; }); }},
        {"speak", [&] { tts->speak(shortText); }},
        {"speak nothing", [&] { tts->speak(" "); }},
        {"stop", [&] { tts->stop(); }},
        {"setVoiceName", [&] { tts->setVoiceName("n:1"); }},
        {"reloadOffline", [&] { tts->reloadOffline(); }},
    };
    // EXPECT_DEATH runs the call in a child process, so the abort leaves this process and its
    // engine intact for the next case.
    for (const auto& c : cases)
        EXPECT_DEATH(std::thread(c.call).join(), "must run on the main thread") << c.name;
#endif
}

}  // namespace
}  // namespace pellora::test
