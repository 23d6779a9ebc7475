#pragma once
// Captures the default audio input (the microphone) in its own format: the
// audio engine's input node with a tap on it.

#include "platform/Result.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace pellora {

struct AudioFormat {
    int sampleRate = 0;
    int channels = 0;
};

class AudioCapture {
public:
    // `frames` frames of interleaved 32-bit float samples in the input format.
    using Tap = std::function<void(const float* samples, std::size_t frames)>;

    AudioCapture();
    ~AudioCapture();  // stops
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    // The default source's own rate and channel count; an error with the
    // message "no input device" when there is no source or no sound server.
    Result<AudioFormat> inputFormat();

    // Starts recording from the default source in `format` (as `inputFormat`
    // gave it); `tap` receives 4096-frame buffers on the capture thread. A
    // capture that runs is stopped first.
    Result<void> start(const AudioFormat& format, Tap tap);

    // Ends recording. Returns only when no call of the tap can still run.
    // Harmless when not started. Not from the tap (nor the destructor).
    void stop();
    // Ends recording like `stop`, after handing the tap, on the calling
    // thread, what the source has delivered since the last whole buffer: the
    // recording then holds everything heard up to this call.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pellora
