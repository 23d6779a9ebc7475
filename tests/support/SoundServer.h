#pragma once
// The test's sound server from C++: record a source, play a file into a sink,
// run a second private server. Tests that use them run under
// tests/support/with-pulse.sh (PULSE_SERVER names the private server; the
// sink "speaker" is what the application plays to, the source "virtmic" is the
// microphone, heard through the sink "micfeed").

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

// Records one source of the current server (mono 32-bit float at `rate`)
// for the life of the object, with about `latency` of latency. Recording a
// sink's monitor with a short latency keeps the sink's own latency as short.
class SourceRecording {
public:
    explicit SourceRecording(const std::string& source = "speaker.monitor", int rate = 48000,
                             std::chrono::milliseconds latency = std::chrono::milliseconds(10));
    ~SourceRecording();
    SourceRecording(const SourceRecording&) = delete;
    SourceRecording& operator=(const SourceRecording&) = delete;

    // Waits until data arrives (a null sink's monitor may take 2 s to start);
    // false when none came within `timeout`.
    bool waitUntilRecording(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Frames recorded so far: the position in the recording of "now".
    std::size_t frames() const;
    // Waits until the recording holds `count` frames; false on time-out.
    bool waitForFrames(std::size_t count, std::chrono::milliseconds timeout);
    // Ends the recording and returns all of it.
    std::vector<float> finish();
    int rate() const { return rate_; }

private:
    int rate_;
    pid_t pid_ = -1;
    std::filesystem::path file_;
};

// Plays a WAV file into a sink of the current server (paplay) until it ends
// or the object goes.
class SinkFeed {
public:
    SinkFeed(const std::filesystem::path& wav, const std::string& sink = "micfeed");
    ~SinkFeed();
    SinkFeed(const SinkFeed&) = delete;
    SinkFeed& operator=(const SinkFeed&) = delete;
    // True once paplay has ended with success within `timeout`.
    bool waitDone(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
};

// The latency `sink` of the current server is configured to keep (pactl's
// "configured latency"): how far ahead of the speaker it may take what a
// stream plays. A null sink with no stream asking for less keeps 2 s.
std::chrono::microseconds configuredLatency(const std::string& sink = "speaker");

// Plays silence into `sink` with a stream asking for `latency` for the life
// of the object: a sink keeps the shortest latency its streams ask for.
class ShortLatency {
public:
    explicit ShortLatency(std::chrono::milliseconds latency, const std::string& sink = "speaker");
    ~ShortLatency();
    ShortLatency(const ShortLatency&) = delete;
    ShortLatency& operator=(const ShortLatency&) = delete;

private:
    pid_t pid_ = -1;
};

// The test server's null sink holds this much ahead of what it has played
// while no stream asks for less; each new playback stream waits that long
// for its first sample to be taken.
inline constexpr std::chrono::milliseconds kNullSinkLatency{2000};

// How long a test may wait for `sound` of speech to have been played to its
// end on the test server: the sound, the sink's latency, and room for a
// loaded two-processor machine to synthesise and deliver it.
constexpr std::chrono::milliseconds playedWithin(std::chrono::milliseconds sound)
{
    return sound + kNullSinkLatency + std::chrono::seconds(10);
}

// Writes mono or interleaved 32-bit float samples as a WAV file.
void writeWav(const std::filesystem::path& path, std::span<const float> samples, int rate, int channels = 1);

// One more private sound server (tests/support/with-pulse.sh) for the life of
// the object, beside the one the test runs with.
class PrivateSoundServer {
public:
    explicit PrivateSoundServer(bool withDevices);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
    // For PULSE_SERVER; empty when it did not start.
    const std::string& address() const { return address_; }
    // Ends the server at once, as a crashing desktop server would.
    void kill();

private:
    pid_t wrapper_ = -1;
    pid_t server_ = -1;
    int stdin_ = -1;
    std::string address_;
};

// Points PULSE_SERVER somewhere else for the life of the object.
class ServerOverride {
public:
    explicit ServerOverride(const std::string& address);
    ~ServerOverride();
    ServerOverride(const ServerOverride&) = delete;
    ServerOverride& operator=(const ServerOverride&) = delete;

private:
    std::string previous_;
    bool had_ = false;
};

}  // namespace pellora::test
