/*
 * Records from the default source of a running sound server and checks what reaches the tap, the
 * callback given to start(). Most tests play a tone file through SinkFeed, wait until Taps has
 * gathered enough frames, end the capture and only then look at what came. Taps is shared by the
 * test's thread and the one that delivers the sound, so its records are kept under a lock. The
 * tests tell stop(), after which no call may come, from finish(), which first hands over a buffer
 * that is only partly full. The last ones cover starts that must fail.
 */
#include "platform/AudioCapture.h"

#include "support/Signal.h"
#include "support/SoundServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace pellora;
using namespace pellora::test;
using namespace std::chrono_literals;

namespace {

// What the tap was given, and where.
class Taps {
public:
    // The returned function keeps a pointer to this object, so the object must outlive every call
    // of the tap. `work` stretches each call to imitate a consumer that can't keep up.
    AudioCapture::Tap tap(std::chrono::milliseconds work = 0ms)
    {
        return [this, work](const float* samples, std::size_t frames) {
            // Set before the sleep and cleared after the records are made, so inside() is true for
            // nearly the whole call. It is atomic because inside() reads it without the lock.
            inside_ = true;
            // Sleeps before taking the lock; otherwise a slow tap would also hold up the test's
            // thread in calls() or waitForFrames().
            if (work > 0ms) std::this_thread::sleep_for(work);  // a slow consumer
            {
                std::lock_guard guard(lock_);
                sizes_.push_back(frames);
                // The samples are interleaved, so a buffer of 4096 stereo frames adds 8192 floats.
                samples_.insert(samples_.end(), samples, samples + frames * channels);
                if (std::this_thread::get_id() == caller_) onCaller_ = true;
            }
            inside_ = false;
            changed_.notify_all();
        };
    }
    bool waitForFrames(std::size_t frames, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock guard(lock_);
        // Returns false if the frames haven't come in time. The condition is checked under the
        // lock, so a buffer that arrives just before the wait isn't missed.
        return changed_.wait_for(guard, timeout, [&] { return samples_.size() / channels >= frames; });
    }
    std::size_t calls()
    {
        std::lock_guard guard(lock_);
        return sizes_.size();
    }
    std::vector<std::size_t> sizes()
    {
        std::lock_guard guard(lock_);
        return sizes_;
    }
    std::vector<float> channel(std::size_t which)
    {
        std::lock_guard guard(lock_);
        std::vector<float> out;
        // Picks one channel out of the interleaved samples: channel 1 of 2 takes the indices 1, 3,
        // 5 and so on.
        for (std::size_t i = which; i < samples_.size(); i += channels) out.push_back(samples_[i]);
        return out;
    }
    bool inside() const { return inside_; }
    bool ranOnCaller()
    {
        std::lock_guard guard(lock_);
        return onCaller_;
    }

    // Must match the format given to start(), and be set before it, as the tap reads it on another
    // thread.
    std::size_t channels = 1;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::size_t> sizes_;
    std::vector<float> samples_;
    std::atomic<bool> inside_{false};
    // The thread that creates the object, here the test's own, stands for the caller.
    std::thread::id caller_ = std::this_thread::get_id();
    bool onCaller_ = false;
};

std::size_t threadCount()
{
    // Linux keeps one folder per thread of the process here, so counting them counts the threads.
    auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

std::filesystem::path toneFile(const TempDir& dir, double seconds)
{
    auto path = dir.path() / "tone.wav";
    writeWav(path, interleave(sine(1000, 48000, seconds, 0.5f), {1.0f, 1.0f}), 48000, 2);
    return path;
}

}  // namespace

TEST(AudioCapture, InputFormatIsTheDefaultSourcesOwn)
{
    AudioCapture capture;
    auto format = capture.inputFormat();
    ASSERT_TRUE(format.ok()) << format.error().message;
    EXPECT_EQ(format.value().sampleRate, 48000);
    EXPECT_EQ(format.value().channels, 2);
}

TEST(AudioCapture, DeliversWholeBuffersOfWhatTheMicrophoneHears)
{
    TempDir dir;
    AudioCapture capture;
    auto format = capture.inputFormat();
    ASSERT_TRUE(format.ok());
    Taps taps;
    taps.channels = static_cast<std::size_t>(format.value().channels);
    ASSERT_TRUE(capture.start(format.value(), taps.tap()).ok());
    SinkFeed feed(toneFile(dir, 3.0));
    // The monitor behind the microphone may take 2 s to deliver its first data.
    ASSERT_TRUE(taps.waitForFrames(48000 * 4));
    capture.stop();

    // Holds for the last buffer too: stop() drops a part gathered so far, where finish() would
    // hand it over.
    for (auto size : taps.sizes()) ASSERT_EQ(size, 4096u);
    EXPECT_FALSE(taps.ranOnCaller());
    for (std::size_t channel = 0; channel < taps.channels; ++channel) {
        auto heard = taps.channel(channel);
        // Looks for the tone in windows of 480 frames, 10 ms at 48 kHz, as the recording also
        // holds the silence before and after the feed.
        auto span = toneSpan(heard, 1000, 48000, 480, 0.1);
        ASSERT_FALSE(span.empty()) << "no tone on channel " << channel;
        EXPECT_GT(span.end - span.begin, 48000u) << "less than a second of tone on channel " << channel;
        // Skips the first 100 ms of the tone and measures the next half second. That ends 28800
        // frames in, well within the 48000 expected above.
        EXPECT_NEAR(toneAmplitude(std::span(heard).subspan(span.begin + 4800, 24000), 1000, 48000), 0.5, 0.05);
    }
}

TEST(AudioCapture, StopReturnsOnlyWhenNoTapCanRun)
{
    TempDir dir;
    auto wav = toneFile(dir, 4.0);
    // A slow tap makes the stop land while a call is running, at times.
    for (auto work : {0ms, 30ms}) {
        SCOPED_TRACE(work.count());
        AudioCapture capture;
        Taps taps;
        taps.channels = 2;
        ASSERT_TRUE(capture.start({48000, 2}, taps.tap(work)).ok());
        SinkFeed feed(wav);
        ASSERT_TRUE(taps.waitForFrames(4096 * 3));
        capture.stop();
        EXPECT_FALSE(taps.inside());
        // Counted right after the stop and compared once the feed has ended, so a late call would
        // show as a difference.
        auto calls = taps.calls();
        // The microphone goes on hearing the feed; nothing reaches the tap.
        EXPECT_TRUE(feed.waitDone(10s));
        EXPECT_EQ(taps.calls(), calls);
        capture.stop();  // harmless a second time
    }
}

TEST(AudioCapture, StartAgainAfterStop)
{
    TempDir dir;
    auto wav = toneFile(dir, 4.0);
    SinkFeed feed(wav);
    AudioCapture capture;
    for (int round = 0; round < 2; ++round) {
        // Each round has a new collector, while the capture stays the same: the second start must
        // use the new tap, not the one whose collector is gone.
        Taps taps;
        taps.channels = 1;
        ASSERT_TRUE(capture.start({16000, 1}, taps.tap()).ok());
        ASSERT_TRUE(taps.waitForFrames(4096 * 2));
        capture.stop();
        for (auto size : taps.sizes()) EXPECT_EQ(size, 4096u);
    }
}

TEST(AudioCapture, FinishHandsOverThePartOfABufferGatheredSoFar)
{
    TempDir dir;
    SinkFeed feed(toneFile(dir, 8.0));
    // A finish may land just as a whole buffer went out, with nothing gathered
    // since: a few tries see a part.
    bool sawAPart = false;
    for (int attempt = 0; attempt < 6 && !sawAPart; ++attempt) {
        AudioCapture capture;
        Taps taps;
        ASSERT_TRUE(capture.start({16000, 1}, taps.tap()).ok());
        ASSERT_TRUE(taps.waitForFrames(4096 * 2));
        // A buffer of 4096 frames lasts 256 ms at 16 kHz. The waits grow from 70 to 270 ms in
        // steps of 40, so the tries end at different points of a buffer.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * attempt + 70));
        capture.finish();
        auto sizes = taps.sizes();
        // All buffers but the last must be whole. The wait above makes sure there is at least one,
        // so sizes.back() is valid.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], 4096u);
        ASSERT_LE(sizes.back(), 4096u);
        sawAPart = sizes.back() < 4096u;
        EXPECT_EQ(taps.ranOnCaller(), sawAPart) << "the part comes on the finishing thread";
        auto calls = taps.calls();
        capture.finish();  // harmless a second time
        capture.stop();
        EXPECT_EQ(taps.calls(), calls);
    }
    EXPECT_TRUE(sawAPart);
}

TEST(AudioCapture, WithoutInputDevice)
{
    struct Case {
        const char* name;
        bool server;
    };
    for (auto c : {Case{"no sound server", false}, Case{"a server without devices", true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PrivateSoundServer> server;
        if (c.server) server = std::make_unique<PrivateSoundServer>(false);
        // Declared after the server, so the override ends before the server it points to is
        // destroyed.
        ServerOverride use(c.server ? server->address() : "unix:/nonexistent/pellora/native");
        AudioCapture capture;
        auto format = capture.inputFormat();
        ASSERT_FALSE(format.ok());
        EXPECT_EQ(format.error().message, "no input device");
        Taps taps;
        // Counted after inputFormat(), so that only a thread left by the failed start can change
        // the number.
        auto threads = threadCount();
        EXPECT_FALSE(capture.start({48000, 2}, taps.tap()).ok());
        EXPECT_EQ(threadCount(), threads) << "a failed start left a thread running";
        capture.stop();
        EXPECT_EQ(taps.calls(), 0u);
    }
}

TEST(AudioCapture, RefusesImpossibleFormats)
{
    AudioCapture capture;
    Taps taps;
    // Each format has one impossible field and one good one, so the refusal can only come from the
    // rate of 0, the missing channels or the 300 channels.
    for (auto format : {AudioFormat{0, 2}, AudioFormat{48000, 0}, AudioFormat{48000, 300}}) {
        auto started = capture.start(format, taps.tap());
        EXPECT_FALSE(started.ok());
    }
}
