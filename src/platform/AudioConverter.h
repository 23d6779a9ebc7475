#pragma once
// Converts captured audio to 16 kHz mono 32-bit float, keeping the resampler's
// state from one buffer to the next so a stream of buffers converts as one.

#include "platform/AudioCapture.h"
#include "platform/Result.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace pellora {

class AudioConverter {
public:
    static constexpr int outputRate = 16000;

    // An error when no converter from `input` can be made (no channels, a
    // rate not above 0, or the resampler refuses it).
    static Result<std::unique_ptr<AudioConverter>> make(const AudioFormat& input);
    ~AudioConverter();

    // Appends the converted form of `frames` interleaved input frames to
    // `output`; an error drops this buffer only.
    Result<void> convert(const float* samples, std::size_t frames, std::vector<float>& output);

private:
    AudioConverter();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pellora
