#include "platform/AudioConverter.h"

#include <samplerate.h>

#include <string>

namespace pellora {

struct AudioConverter::State {
    int channels = 0;
    double ratio = 1.0;
    SRC_STATE* resampler = nullptr;  // none when the input is at the output rate already
    std::vector<float> mono;

    ~State()
    {
        if (resampler) src_delete(resampler);
    }
};

AudioConverter::AudioConverter() : state_(std::make_unique<State>()) {}
AudioConverter::~AudioConverter() = default;

Result<std::unique_ptr<AudioConverter>> AudioConverter::make(const AudioFormat& input)
{
    if (input.sampleRate <= 0 || input.channels <= 0)
        return Error{0, "no converter from " + std::to_string(input.sampleRate) + " Hz with "
                            + std::to_string(input.channels) + " channels"};
    std::unique_ptr<AudioConverter> converter(new AudioConverter);
    auto& s = *converter->state_;
    s.channels = input.channels;
    s.ratio = static_cast<double>(outputRate) / input.sampleRate;
    if (input.sampleRate != outputRate) {
        if (!src_is_valid_ratio(s.ratio))
            return Error{0, "no converter from " + std::to_string(input.sampleRate) + " Hz"};
        int error = 0;
        // Channels are averaged first, so one channel is resampled whatever
        // the input has. The fastest sinc converter keeps everything below
        // 6.4 kHz, more than speech needs.
        s.resampler = src_new(SRC_SINC_FASTEST, 1, &error);
        if (!s.resampler) return Error{error, std::string("no converter: ") + src_strerror(error)};
    }
    return converter;
}

Result<void> AudioConverter::convert(const float* samples, std::size_t frames, std::vector<float>& output)
{
    auto& s = *state_;
    if (frames == 0) return {};
    s.mono.resize(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float sum = 0;
        for (int channel = 0; channel < s.channels; ++channel) sum += samples[frame * static_cast<std::size_t>(s.channels) + static_cast<std::size_t>(channel)];
        s.mono[frame] = sum / static_cast<float>(s.channels);
    }
    if (!s.resampler) {
        output.insert(output.end(), s.mono.begin(), s.mono.end());
        return {};
    }

    // The resampler keeps what it has not used yet for the next call (the
    // stream never ends here), so buffers convert as one stream.
    std::size_t start = output.size();
    std::size_t room = static_cast<std::size_t>(static_cast<double>(frames) * s.ratio) + 64;
    output.resize(start + room);
    SRC_DATA data{};
    data.data_in = s.mono.data();
    data.input_frames = static_cast<long>(frames);
    data.data_out = output.data() + start;
    data.output_frames = static_cast<long>(room);
    data.src_ratio = s.ratio;
    data.end_of_input = 0;
    std::size_t produced = 0;
    while (true) {
        if (int error = src_process(s.resampler, &data); error != 0) {
            output.resize(start);
            return Error{error, std::string("conversion failed: ") + src_strerror(error)};
        }
        produced += static_cast<std::size_t>(data.output_frames_gen);
        if (data.input_frames_used == 0 && data.output_frames_gen == 0) break;
        data.data_in += data.input_frames_used;
        data.input_frames -= data.input_frames_used;
        if (data.input_frames <= 0) break;
        // Out of room: grow and go on with the rest.
        output.resize(start + produced + room);
        data.data_out = output.data() + start + produced;
        data.output_frames = static_cast<long>(room);
    }
    output.resize(start + produced);
    return {};
}

}  // namespace pellora
