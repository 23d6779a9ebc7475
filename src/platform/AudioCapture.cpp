#include "platform/AudioCapture.h"

#include "platform/PulseConnection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace pellora {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 3000ms;
constexpr std::size_t kTapFrames = 4096;
// What the server holds back before it hands data over: little, so that a
// stop loses next to nothing of what the microphone heard before it.
constexpr std::size_t kFragmentFrames = 512;

Error noInputDevice()
{
    return Error{0, "no input device"};
}

// Asks the server something and waits for the answer, lock held.
template <typename Start>
bool ask(pulse::Connection& connection, Start start)
{
    bool answered = false;
    pa_operation* operation = start(&answered);
    if (!operation) return false;
    connection.waitUntil([&] { return answered; }, kConnectTimeout);
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return answered;
}

}  // namespace

struct AudioCapture::State {
    // Orders start, stop and the destructor; the members below it are read on
    // the capture thread with the loop's lock held.
    std::mutex life;
    std::unique_ptr<pulse::Connection> connection;
    pa_stream* stream = nullptr;
    Tap tap;
    std::size_t channels = 0;
    std::vector<float> pending;  // samples of the buffer being filled
    bool stopped = true;

    void onRead(std::size_t bytes);
    void deliver(const float* samples, std::size_t count);
    Result<void> openStream(const pa_sample_spec& wanted);
    void closeStream();
    void end();  // life held

    static void onRead(pa_stream*, std::size_t bytes, void* self) { static_cast<State*>(self)->onRead(bytes); }
    static void onStreamState(pa_stream*, void* self) { static_cast<State*>(self)->connection->signal(); }
};

void AudioCapture::State::onRead(std::size_t)
{
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (!stopped && stream && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        std::size_t count = bytes / sizeof(float);
        if (data) {
            deliver(static_cast<const float*>(data), count);
        } else {
            // A hole in the recording (lost data) is heard as silence.
            std::vector<float> silence(count, 0.0f);
            deliver(silence.data(), count);
        }
        pa_stream_drop(stream);
    }
}

// Gathers the server's fragments into whole buffers of the tap's size.
void AudioCapture::State::deliver(const float* samples, std::size_t count)
{
    const std::size_t full = kTapFrames * channels;
    while (count > 0 && !stopped) {
        std::size_t take = std::min(count, full - pending.size());
        pending.insert(pending.end(), samples, samples + take);
        samples += take;
        count -= take;
        if (pending.size() == full) {
            tap(pending.data(), kTapFrames);
            pending.clear();
        }
    }
}

void AudioCapture::State::closeStream()
{
    if (!stream) return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

AudioCapture::AudioCapture() : state_(std::make_unique<State>()) {}

AudioCapture::~AudioCapture()
{
    stop();
}

Result<AudioFormat> AudioCapture::inputFormat()
{
    auto opened = pulse::Connection::open("Pellora", kConnectTimeout);
    if (!opened) return noInputDevice();
    auto& connection = *opened.value();
    pulse::Connection::Lock lock(connection);

    struct Answer {
        pulse::Connection* connection;
        bool* answered = nullptr;
        std::string source;
        AudioFormat format;
    } answer{&connection};

    bool gotServer = ask(connection, [&](bool* answered) {
        answer.answered = answered;
        return pa_context_get_server_info(
            connection.context(),
            [](pa_context*, const pa_server_info* info, void* data) {
                auto& a = *static_cast<Answer*>(data);
                if (info && info->default_source_name) a.source = info->default_source_name;
                *a.answered = true;
                a.connection->signal();
            },
            &answer);
    });
    if (!gotServer || answer.source.empty()) return noInputDevice();

    bool gotSource = ask(connection, [&](bool* answered) {
        answer.answered = answered;
        return pa_context_get_source_info_by_name(
            connection.context(), answer.source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
                auto& a = *static_cast<Answer*>(data);
                if (info && eol == 0) a.format = AudioFormat{static_cast<int>(info->sample_spec.rate), info->sample_spec.channels};
                if (eol != 0) {
                    *a.answered = true;
                    a.connection->signal();
                }
            },
            &answer);
    });
    if (!gotSource || answer.format.sampleRate <= 0 || answer.format.channels <= 0) return noInputDevice();
    return answer.format;
}

Result<void> AudioCapture::start(const AudioFormat& format, Tap tap)
{
    stop();
    auto& s = *state_;
    std::lock_guard guard(s.life);
    pa_sample_spec wanted{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(std::max(format.sampleRate, 0)),
                          static_cast<uint8_t>(std::clamp(format.channels, 0, 255))};
    if (format.sampleRate <= 0 || format.channels <= 0 || !pa_sample_spec_valid(&wanted))
        return Error{0, "sound server: cannot record " + std::to_string(format.sampleRate) + " Hz with "
                            + std::to_string(format.channels) + " channels"};

    auto opened = pulse::Connection::open("Pellora", kConnectTimeout);
    if (!opened) return opened.error();
    s.connection = std::move(opened).value();
    s.tap = std::move(tap);
    s.channels = static_cast<std::size_t>(format.channels);
    s.pending.clear();
    s.pending.reserve(kTapFrames * s.channels);
    auto recording = s.openStream(wanted);
    if (!recording) {
        // Nothing keeps running after a failed start.
        s.connection.reset();
        s.tap = nullptr;
    }
    return recording;
}

Result<void> AudioCapture::State::openStream(const pa_sample_spec& wanted)
{
    pulse::Connection::Lock lock(*connection);
    stream = pa_stream_new(connection->context(), "microphone", &wanted, nullptr);
    if (!stream) return connection->lastError("sound server: cannot create a recording stream");
    pa_stream_set_state_callback(stream, &State::onStreamState, this);
    pa_stream_set_read_callback(stream, &State::onRead, this);
    // The server hands over small fragments that are gathered into tap
    // buffers here, so the end of a recording is never far behind the source.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(kFragmentFrames * channels * sizeof(float));
    stopped = false;
    bool connected = pa_stream_connect_record(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) == 0;
    if (connected)
        connection->waitUntil([this] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, kConnectTimeout);
    if (!connected || pa_stream_get_state(stream) != PA_STREAM_READY) {
        auto error = connection->lastError("sound server: cannot record from the default source");
        stopped = true;
        closeStream();
        return error;
    }
    return {};
}

void AudioCapture::finish()
{
    auto& s = *state_;
    std::lock_guard guard(s.life);
    if (!s.connection) return;
    {
        pulse::Connection::Lock lock(*s.connection);
        s.onRead(0);  // what has reached this process and waits for the capture thread
        if (!s.stopped && !s.pending.empty()) s.tap(s.pending.data(), s.pending.size() / s.channels);
        s.pending.clear();
    }
    s.end();
}

void AudioCapture::stop()
{
    auto& s = *state_;
    std::lock_guard guard(s.life);
    s.end();
}

void AudioCapture::State::end()
{
    if (!connection) return;
    {
        // Waits for a tap call that runs now; none starts after this.
        pulse::Connection::Lock lock(*connection);
        stopped = true;
        closeStream();
    }
    // Joins the capture thread.
    connection.reset();
    tap = nullptr;
    pending.clear();
}

}  // namespace pellora
