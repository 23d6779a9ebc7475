#include "platform/AudioPlayer.h"

#include "support/Signal.h"
#include "support/SoundServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using namespace pellora;
using namespace pellora::test;
using namespace std::chrono_literals;

namespace {

constexpr int kPlayerRate = 24000;
constexpr int kRecordRate = 48000;
constexpr std::size_t kWindow = kRecordRate / 100;  // 10 ms
constexpr double kToneThreshold = 0.05;

// Counts the completions of named buffers and where they ran.
class Completions {
public:
    std::function<void()> of(const std::string& name)
    {
        return [this, name] {
            std::lock_guard guard(lock_);
            ++counts_[name];
            if (std::this_thread::get_id() == caller_) ranOnCaller_ = true;
            changed_.notify_all();
        };
    }
    int count(const std::string& name)
    {
        std::lock_guard guard(lock_);
        return counts_[name];
    }
    bool waitFor(const std::string& name, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return counts_[name] > 0; });
    }
    bool ranOnCaller()
    {
        std::lock_guard guard(lock_);
        return ranOnCaller_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, int> counts_;
    std::thread::id caller_ = std::this_thread::get_id();
    bool ranOnCaller_ = false;
};

double seconds(std::size_t frames)
{
    return static_cast<double>(frames) / kRecordRate;
}

}  // namespace

TEST(AudioPlayer, PlaysScheduledBuffersAndCompletesEachOnceItWasHeard)
{
    SourceRecording recording;
    ASSERT_TRUE(recording.waitUntilRecording());
    AudioPlayer player(kPlayerRate);
    ASSERT_TRUE(player.start().ok());
    Completions done;
    player.schedule(sine(1000, kPlayerRate, 0.3), done.of("first"));
    player.schedule(sine(2000, kPlayerRate, 0.3), done.of("second"));
    player.schedule({}, done.of("empty"));
    EXPECT_FALSE(player.isPlaying());
    player.play();
    EXPECT_TRUE(player.isPlaying());

    // Stopping as soon as the first buffer is reported played must leave all
    // of it audible and cut the second short: completion means heard, not sent.
    ASSERT_TRUE(done.waitFor("first"));
    player.stop();
    ASSERT_TRUE(done.waitFor("second"));
    recording.waitForFrames(recording.frames() + kRecordRate / 5, 2s);
    auto heard = recording.finish();

    auto first = toneSpan(heard, 1000, kRecordRate, kWindow, kToneThreshold);
    auto second = toneSpan(heard, 2000, kRecordRate, kWindow, kToneThreshold);
    ASSERT_FALSE(first.empty()) << "nothing of the first buffer was heard";
    EXPECT_NEAR(seconds(first.end - first.begin), 0.3, 0.03);
    EXPECT_LE(seconds(second.end - second.begin), 0.06) << "the second buffer went on after the stop";
    EXPECT_EQ(done.count("first"), 1);
    EXPECT_EQ(done.count("second"), 1);
    EXPECT_EQ(done.count("empty"), 1);
    EXPECT_FALSE(player.isPlaying());
}

TEST(AudioPlayer, PlayedAudioIsTheScheduledToneWithoutGaps)
{
    SourceRecording recording;
    ASSERT_TRUE(recording.waitUntilRecording());
    AudioPlayer player(kPlayerRate);
    ASSERT_TRUE(player.start().ok());
    Completions done;
    // Short buffers back to back, as a synthesiser hands them over.
    auto tone = sine(1000, kPlayerRate, 0.6);
    constexpr std::size_t chunk = 1200;
    for (std::size_t at = 0; at < tone.size(); at += chunk)
        player.schedule(std::vector<float>(tone.begin() + static_cast<long>(at), tone.begin() + static_cast<long>(at + chunk)),
                        done.of("chunk"));
    player.schedule({}, done.of("last"));
    player.play();
    ASSERT_TRUE(done.waitFor("last"));
    recording.waitForFrames(recording.frames() + kRecordRate / 10, 2s);
    auto heard = recording.finish();

    auto span = toneSpan(heard, 1000, kRecordRate, kWindow, kToneThreshold);
    ASSERT_FALSE(span.empty());
    EXPECT_NEAR(seconds(span.end - span.begin), 0.6, 0.03);
    // A lost or repeated buffer shows as 50 ms missing or too many; a loaded
    // machine may starve the server for a moment, hence the small tolerance.
    std::size_t windowsWithTone = 0;
    for (std::size_t at = span.begin; at < span.end; at += kWindow)
        if (toneAmplitude(std::span(heard).subspan(at, kWindow), 1000, kRecordRate) > 0.3) ++windowsWithTone;
    EXPECT_NEAR(static_cast<double>(windowsWithTone), 60, 3);
    EXPECT_EQ(done.count("chunk"), 12);
}

TEST(AudioPlayer, StopIsSilentWithinFiftyMilliseconds)
{
    SourceRecording recording;
    ASSERT_TRUE(recording.waitUntilRecording());
    AudioPlayer player(kPlayerRate);
    ASSERT_TRUE(player.start().ok());
    Completions done;
    player.schedule(sine(1000, kPlayerRate, 3.0), done.of("long"));
    player.play();
    // Let it be heard for a while, then note where in the recording the stop
    // happens: the recorder lags, so the mark lies a little before the stop.
    auto before = recording.frames();
    ASSERT_TRUE(recording.waitForFrames(before + kRecordRate / 2, 5s));
    auto stopAt = recording.frames();
    player.stop();
    ASSERT_TRUE(recording.waitForFrames(stopAt + kRecordRate / 2, 5s));
    auto heard = recording.finish();

    auto span = toneSpan(heard, 1000, kRecordRate, kWindow, kToneThreshold);
    ASSERT_FALSE(span.empty());
    ASSERT_LT(span.begin, stopAt) << "the tone was not playing when it was stopped";
    EXPECT_LE(static_cast<double>(span.end) - static_cast<double>(stopAt), 0.05 * kRecordRate)
        << "the tone went on for " << seconds(span.end - stopAt) << " s after the stop";
    EXPECT_EQ(done.count("long"), 1);
    RecordProperty("tail_ms", static_cast<int>(1000 * (static_cast<double>(span.end) - static_cast<double>(stopAt)) / kRecordRate));

    // Playing again after a stop works as from the start.
    SourceRecording again;
    ASSERT_TRUE(again.waitUntilRecording());
    player.schedule(sine(2000, kPlayerRate, 0.2), done.of("again"));
    player.play();
    ASSERT_TRUE(done.waitFor("again"));
    again.waitForFrames(again.frames() + kRecordRate / 10, 2s);
    auto second = toneSpan(again.finish(), 2000, kRecordRate, kWindow, kToneThreshold);
    EXPECT_NEAR(seconds(second.end - second.begin), 0.2, 0.03);
}

// Every way a buffer can be dropped completes it exactly once, never inside
// the call that scheduled it.
TEST(AudioPlayer, DroppedBuffersCompleteExactlyOnce)
{
    struct Case {
        const char* name;
        bool start;
        bool play;
        std::function<void(std::unique_ptr<AudioPlayer>&)> drop;
    };
    const Case cases[] = {
        {"stop before play", true, false, [](auto& p) { p->stop(); }},
        {"stop while playing", true, true, [](auto& p) { p->stop(); }},
        {"stop twice", true, true, [](auto& p) { p->stop(); p->stop(); }},
        {"player released while playing", true, true, [](auto& p) { p.reset(); }},
        {"never started", false, true, [](auto&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completions done;
        auto player = std::make_unique<AudioPlayer>(kPlayerRate);
        if (c.start) {
            ASSERT_TRUE(player->start().ok());
        }
        if (c.play) player->play();
        player->schedule(sine(500, kPlayerRate, 1.0), done.of("a"));
        player->schedule(sine(500, kPlayerRate, 1.0), done.of("b"));
        c.drop(player);
        // Releasing the player waits for its completions to have run.
        player.reset();
        EXPECT_EQ(done.count("a"), 1);
        EXPECT_EQ(done.count("b"), 1);
        EXPECT_FALSE(done.ranOnCaller());
    }
}

TEST(AudioPlayer, WithoutSoundServerStartFailsAndNothingBlocks)
{
    ServerOverride none("unix:/nonexistent/pellora/native");
    AudioPlayer player(kPlayerRate);
    auto started = player.start();
    ASSERT_FALSE(started.ok());
    EXPECT_FALSE(started.error().message.empty());
    EXPECT_FALSE(player.isRunning());
    Completions done;
    player.play();
    EXPECT_FALSE(player.isPlaying());
    player.schedule(sine(500, kPlayerRate, 0.2), done.of("dropped"));
    EXPECT_TRUE(done.waitFor("dropped"));
    player.stop();
    EXPECT_EQ(done.count("dropped"), 1);
}

TEST(AudioPlayer, ServerGoingAwayDropsEverythingAndLeavesTheProcessRunning)
{
    PrivateSoundServer server(true);
    ASSERT_FALSE(server.address().empty());
    ServerOverride use(server.address());
    AudioPlayer player(kPlayerRate);
    ASSERT_TRUE(player.start().ok());
    Completions done;
    player.schedule(sine(500, kPlayerRate, 5.0), done.of("playing"));
    player.schedule(sine(500, kPlayerRate, 5.0), done.of("waiting"));
    player.play();
    server.kill();
    EXPECT_TRUE(done.waitFor("playing"));
    EXPECT_TRUE(done.waitFor("waiting"));
    EXPECT_FALSE(player.isRunning());
    EXPECT_FALSE(player.isPlaying());
    player.schedule(sine(500, kPlayerRate, 0.2), done.of("after"));
    EXPECT_TRUE(done.waitFor("after"));
    // Starting again finds no server and says so.
    EXPECT_FALSE(player.start().ok());
    EXPECT_EQ(done.count("playing"), 1);
}
