#include "platform/AudioPlayer.h"

#include "platform/Dispatch.h"
#include "platform/PulseConnection.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pellora {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 3000ms;
// How much audio the server holds ahead of what is heard.
constexpr auto kTargetLatency = 100ms;
// Bounds between two looks at the playback clock while buffers are pending.
constexpr auto kMinPoll = 2ms;
constexpr auto kMaxPoll = 50ms;

struct Scheduled {
    std::vector<float> samples;
    std::function<void()> completion;
    std::size_t written = 0;  // samples handed to the server so far
};

struct Written {
    int64_t end;  // the stream's write index just after the buffer's last byte
    std::function<void()> completion;
};

}  // namespace

struct AudioPlayer::State {
    explicit State(int rate) : sampleRate(rate), completions("pellora.audio.player", 1) {}

    const int sampleRate;
    dispatch::Queue completions;

    // Everything below is guarded by the loop's lock once `connection` exists;
    // before, it is only read by the calls that create it, which `life` orders.
    std::mutex life;
    std::unique_ptr<pulse::Connection> connection;
    pa_stream* stream = nullptr;
    bool playing = false;
    std::deque<Scheduled> waiting;  // not yet (fully) written
    std::deque<Written> inServer;   // written, not yet heard
    int64_t writtenBytes = 0;       // own count, used until the server's is known
    bool timingRequested = false;
    // The server's drain answers once it has played everything written
    // before it was asked: `drainedUpTo` is the write index it covers.
    pa_operation* drain = nullptr;
    int64_t drainedUpTo = 0;

    // Both locks, in the order every call takes them; the loop's only once
    // `start` has made a connection.
    struct Locked {
        explicit Locked(State& s) : life(s.life)
        {
            if (s.connection) loop.emplace(*s.connection);
        }
        bool connected() const { return loop.has_value(); }
        std::lock_guard<std::mutex> life;
        std::optional<pulse::Connection::Lock> loop;
    };

    std::size_t bytesPerSecond() const { return static_cast<std::size_t>(sampleRate) * sizeof(float); }

    void complete(std::function<void()> completion)
    {
        if (completion) completions.async(std::move(completion));
    }

    void dropAll()
    {
        for (auto& item : waiting) complete(std::move(item.completion));
        for (auto& item : inServer) complete(std::move(item.completion));
        waiting.clear();
        inServer.clear();
    }

    Result<void> openStream();
    Result<void> openStreamAndWait();
    void closeStream();
    void pump();
    void askForDrain();
    void checkPlayed();
    void askForTiming();
    void lost();

    static void onTiming(pa_stream* s, int, void* self)
    {
        auto& state = *static_cast<State*>(self);
        if (s != state.stream) return;
        state.timingRequested = false;
        state.checkPlayed();
    }
    static void onDrained(pa_stream* s, int success, void* self)
    {
        auto& state = *static_cast<State*>(self);
        if (s != state.stream) return;
        pa_operation_unref(std::exchange(state.drain, nullptr));
        if (success) {
            while (!state.inServer.empty() && state.inServer.front().end <= state.drainedUpTo) {
                state.complete(std::move(state.inServer.front().completion));
                state.inServer.pop_front();
            }
        }
        // What was written while the drain was under way is drained next.
        state.askForDrain();
        state.checkPlayed();
    }
    static void onWrite(pa_stream*, std::size_t, void* self) { static_cast<State*>(self)->pump(); }
    static void onStreamState(pa_stream* s, void* self)
    {
        auto& state = *static_cast<State*>(self);
        if (s != state.stream) return;
        auto status = pa_stream_get_state(s);
        if (status == PA_STREAM_READY) state.pump();
        if (!PA_STREAM_IS_GOOD(status)) state.lost();
        state.connection->signal();
    }
};

Result<void> AudioPlayer::State::openStream()
{
    pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(sampleRate), 1};
    if (!pa_sample_spec_valid(&format))
        return Error{0, "sound server: no playback format at " + std::to_string(sampleRate) + " Hz"};
    stream = pa_stream_new(connection->context(), "speech", &format, nullptr);
    if (!stream) return connection->lastError("sound server: cannot create a playback stream");
    pa_stream_set_state_callback(stream, &State::onStreamState, this);
    pa_stream_set_write_callback(stream, &State::onWrite, this);

    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(std::chrono::microseconds(kTargetLatency).count(), &format));
    // Playback waits until this much is queued; the tail of a scheduled run
    // that is shorter is started by a trigger once nothing more waits.
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING
                                                | PA_STREAM_AUTO_TIMING_UPDATE);
    writtenBytes = 0;
    if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
        auto error = connection->lastError("sound server: cannot open a playback stream");
        closeStream();
        return error;
    }
    return {};
}

void AudioPlayer::State::closeStream()
{
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    timingRequested = false;
    if (drain) {
        pa_operation_cancel(drain);
        pa_operation_unref(std::exchange(drain, nullptr));
    }
    // Disconnecting removes what the server still holds of this stream at
    // once, so a stop is heard as silence within the sink's own latency.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
    connection->cancelTimer();
}

void AudioPlayer::State::pump()
{
    if (!stream || !playing || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    bool wroteEnd = false;
    while (!waiting.empty()) {
        auto& item = waiting.front();
        if (item.written < item.samples.size()) {
            std::size_t room = pa_stream_writable_size(stream);
            if (room == static_cast<std::size_t>(-1) || room < sizeof(float)) break;
            std::size_t count = std::min(item.samples.size() - item.written, room / sizeof(float));
            if (pa_stream_write(stream, item.samples.data() + item.written, count * sizeof(float), nullptr, 0,
                                PA_SEEK_RELATIVE) < 0)
                break;
            item.written += count;
            writtenBytes += static_cast<int64_t>(count * sizeof(float));
            if (item.written < item.samples.size()) continue;
        }
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        int64_t end = (timing && !timing->write_index_corrupt) ? timing->write_index : writtenBytes;
        inServer.push_back(Written{end, std::move(item.completion)});
        waiting.pop_front();
        wroteEnd = true;
    }
    if (wroteEnd && waiting.empty()) askForDrain();
    checkPlayed();
}

// Once everything scheduled is written, the server is asked to tell when it
// has played it all. The playback clock cannot tell: when the data runs out
// it stops short of the end by the sink's latency, which is long on some
// sinks (a null sink, Bluetooth). Draining also starts a run shorter than the
// target latency, which the server would otherwise wait to fill. One drain is
// asked for at a time: a second would replace the first on the server.
void AudioPlayer::State::askForDrain()
{
    if (drain || !waiting.empty() || inServer.empty()) return;
    drain = pa_stream_drain(stream, &State::onDrained, this);
    if (drain) {
        drainedUpTo = inServer.back().end;
    } else {
        pulse::forget(pa_stream_trigger(stream, nullptr, nullptr));
    }
}

// Buffers ahead of the last are known to be heard from the playback clock,
// which runs on while later data keeps the server playing.
void AudioPlayer::State::checkPlayed()
{
    if (!stream || inServer.empty()) return;
    pa_usec_t clock = 0;
    if (pa_stream_get_time(stream, &clock) < 0) clock = 0;
    auto heard = static_cast<int64_t>(clock * bytesPerSecond() / 1000000);
    while (!inServer.empty() && inServer.front().end <= heard) {
        complete(std::move(inServer.front().completion));
        inServer.pop_front();
    }
    if (inServer.empty()) return;
    auto ahead = std::max<int64_t>(inServer.front().end - heard, 0);
    auto wait = std::chrono::microseconds(ahead * 1000000 / static_cast<int64_t>(bytesPerSecond()));
    wait = std::clamp<std::chrono::microseconds>(wait, kMinPoll, kMaxPoll);
    connection->setTimer(wait, [this] {
        askForTiming();
        checkPlayed();
    });
}

// The clock is interpolated from the server's last report, which comes up to
// seconds apart on its own: a fresh one is asked for at each look, one at a
// time.
void AudioPlayer::State::askForTiming()
{
    if (timingRequested || !stream) return;
    auto* update = pa_stream_update_timing_info(stream, &State::onTiming, this);
    timingRequested = update != nullptr;
    pulse::forget(update);
}

void AudioPlayer::State::lost()
{
    dropAll();
    playing = false;
}

AudioPlayer::AudioPlayer(int sampleRate) : state_(std::make_shared<State>(sampleRate)) {}

AudioPlayer::~AudioPlayer()
{
    stop();
    {
        std::lock_guard guard(state_->life);
        if (state_->connection) {
            {
                pulse::Connection::Lock lock(*state_->connection);
                state_->closeStream();
            }
            state_->connection.reset();
        }
    }
    // Dropped completions have run when the player is gone, unless one of
    // them is what lets it go.
    if (!state_->completions.isCurrent()) state_->completions.sync([] {});
}

Result<void> AudioPlayer::start()
{
    auto& s = *state_;
    std::lock_guard guard(s.life);
    bool connected = false;
    if (s.connection) {
        pulse::Connection::Lock lock(*s.connection);
        connected = s.connection->isReady();
        if (!connected) s.closeStream();
    }
    if (!connected) {
        // A server that went away may be back: connect afresh.
        s.connection.reset();
        auto opened = pulse::Connection::open("Pellora", kConnectTimeout);
        if (!opened) return opened.error();
        s.connection = std::move(opened).value();
        pulse::Connection::Lock lock(*s.connection);
        s.connection->setLostHandler([&s] { s.lost(); });
    }

    auto opened = s.openStreamAndWait();
    // Without a stream (no sink, say) the player does not run: what is
    // scheduled is dropped at once instead of waiting for nothing.
    if (!opened) s.connection.reset();
    return opened;
}

Result<void> AudioPlayer::State::openStreamAndWait()
{
    pulse::Connection::Lock lock(*connection);
    if (stream && PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return {};
    closeStream();
    if (auto opened = openStream(); !opened) return opened;
    connection->waitUntil([this] { return !stream || pa_stream_get_state(stream) != PA_STREAM_CREATING; },
                          kConnectTimeout);
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) {
        auto error = connection->lastError("sound server: the playback stream failed");
        closeStream();
        return error;
    }
    return {};
}

bool AudioPlayer::isRunning() const
{
    State::Locked locked(*state_);
    return locked.connected() && state_->connection->isReady();
}

void AudioPlayer::play()
{
    auto& s = *state_;
    State::Locked locked(s);
    if (!locked.connected() || !s.connection->isReady()) return;
    s.playing = true;
    // A stop closed the stream; playing again opens a fresh one, so no index
    // of the stopped run is carried over.
    if (s.stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream))) s.closeStream();
    if (!s.stream && !s.openStream()) {
        s.playing = false;
        s.dropAll();
        return;
    }
    s.pump();
}

bool AudioPlayer::isPlaying() const
{
    State::Locked locked(*state_);
    return locked.connected() && state_->playing;
}

void AudioPlayer::schedule(std::vector<float> samples, std::function<void()> completion)
{
    auto& s = *state_;
    State::Locked locked(s);
    bool failed = s.stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream));
    if (!locked.connected() || !s.connection->isReady() || failed) {
        s.complete(std::move(completion));
        return;
    }
    // An empty buffer completes once everything before it is heard.
    s.waiting.push_back(Scheduled{std::move(samples), std::move(completion)});
    s.pump();
}

void AudioPlayer::stop()
{
    auto& s = *state_;
    State::Locked locked(s);
    if (!locked.connected()) return;
    s.playing = false;
    s.closeStream();
    s.dropAll();
}

int AudioPlayer::sampleRate() const
{
    return state_->sampleRate;
}

}  // namespace pellora
