#include "platform/AudioPlayer.h"

#include "support/Signal.h"
#include "support/SoundServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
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

// A started player and a recording of the speaker that has begun.
class AudioPlayerHeard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(recording.waitUntilRecording());
        ASSERT_TRUE(player.start().ok());
    }
    // Ends the recording a little after now, so the last sound reaches it.
    std::vector<float> heard(SourceRecording& from, double after = 0.2)
    {
        from.waitForFrames(from.frames() + static_cast<std::size_t>(after * kRecordRate), 2s);
        return from.finish();
    }

    Completions done;  // outlives the player, whose release runs completions
    SourceRecording recording;
    AudioPlayer player{kPlayerRate};
};

}  // namespace

TEST_F(AudioPlayerHeard, PlaysScheduledBuffersAndCompletesEachOnceItWasHeard)
{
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
    auto sound = heard(recording);

    auto first = toneSeconds(sound, 1000, kRecordRate, kWindow, kToneThreshold);
    auto second = toneSeconds(sound, 2000, kRecordRate, kWindow, kToneThreshold);
    EXPECT_NEAR(first, 0.3, 0.03);
    // Of the second, only what played while the completion travelled to this
    // thread and the stop to the server: the stop alone is measured below.
    EXPECT_LE(second, 0.1) << "the completion came late, or the stop was slow";
    EXPECT_EQ(done.count("first"), 1);
    EXPECT_EQ(done.count("second"), 1);
    EXPECT_EQ(done.count("empty"), 1);
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(AudioPlayerHeard, ShortBuffersArePlayedWholeOneAfterAnother)
{
    // Short buffers back to back, as a synthesiser hands them over.
    auto tone = sine(1000, kPlayerRate, 0.6);
    constexpr std::size_t chunk = 1200;
    for (std::size_t at = 0; at < tone.size(); at += chunk)
        player.schedule(std::vector<float>(tone.begin() + static_cast<long>(at), tone.begin() + static_cast<long>(at + chunk)),
                        done.of("chunk"));
    player.schedule({}, done.of("last"));
    player.play();
    ASSERT_TRUE(done.waitFor("last"));
    auto sound = heard(recording, 0.1);

    // A lost or repeated buffer shows as 50 ms missing or too many. (Gaps are
    // not counted: a loaded machine may starve the server for a moment.)
    EXPECT_NEAR(toneSeconds(sound, 1000, kRecordRate, kWindow, kToneThreshold), 0.6, 0.03);
    EXPECT_EQ(done.count("chunk"), 12);
}

TEST_F(AudioPlayerHeard, BuffersScheduledWhileTheServerDrainsCompleteOnceHeard)
{
    // A synthesiser slower than speech hands over its next sentence after the
    // player has written everything it had and asked the server to drain.
    player.schedule(sine(1000, kPlayerRate, 0.5), done.of("first"));
    player.play();
    std::this_thread::sleep_for(100ms);
    player.schedule(sine(2000, kPlayerRate, 0.3), done.of("second"));
    ASSERT_TRUE(done.waitFor("second")) << "the end of what came during the drain was never told";
    EXPECT_EQ(done.count("first"), 1);
    auto sound = heard(recording, 0.1);
    EXPECT_NEAR(toneSeconds(sound, 1000, kRecordRate, kWindow, kToneThreshold), 0.5, 0.03);
    EXPECT_NEAR(toneSeconds(sound, 2000, kRecordRate, kWindow, kToneThreshold), 0.3, 0.03) << "not played whole";
}

TEST_F(AudioPlayerHeard, StopIsSilentWithinFiftyMilliseconds)
{
    player.schedule(sine(1000, kPlayerRate, 3.0), done.of("long"));
    player.play();
    // Let it be heard for a while, then note where in the recording the stop
    // happens: the recorder lags, so the mark lies a little before the stop.
    auto before = recording.frames();
    ASSERT_TRUE(recording.waitForFrames(before + kRecordRate / 2, 5s));
    auto stopAt = recording.frames();
    player.stop();
    ASSERT_TRUE(recording.waitForFrames(stopAt + kRecordRate / 2, 5s));
    auto sound = recording.finish();

    auto span = toneSpan(sound, 1000, kRecordRate, kWindow, kToneThreshold);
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
    EXPECT_NEAR(toneSeconds(heard(again, 0.1), 2000, kRecordRate, kWindow, kToneThreshold), 0.2, 0.03);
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
    // No server; a socket that takes connections and never answers, as a hung
    // server; a server with nowhere to play.
    TempDir dir;
    auto mute = dir.path() / "mute";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mute.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    PrivateSoundServer noSink(false);
    ASSERT_FALSE(noSink.address().empty());

    for (const std::string& server :
         std::vector<std::string>{"unix:/nonexistent/pellora/native", "unix:" + mute.string(), noSink.address()}) {
        SCOPED_TRACE(server);
        ServerOverride none(server);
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
    close(listener);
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
