#pragma once
// Turns one utterance of the learner into English text on this machine: each
// round captures the default audio input, converts it as it arrives to 16 kHz
// mono, and when the round is finished rejects captures that are too short or
// silent, lifts quiet speech, trims silence at both ends and runs whisper.cpp
// on its own serial queue. Results reach the callbacks on the main thread.
//
// Also where the model files are looked for: the models folder of the
// application-support folder, then the bundled "models" folder.

#include "platform/Dispatch.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct whisper_context;

namespace pellora {

class AudioCapture;
class AudioConverter;

// Why a round could not start; code and message go to the page unchanged.
struct RecognitionStartError {
    std::string code;
    std::string message;
};

// What a finished capture leads to before recognition runs.
struct CaptureVerdict {
    enum class Outcome { tooShort, silent, recognise };
    Outcome outcome = Outcome::tooShort;
    float peak = 0;     // largest magnitude before gain (not set when too short)
    float gain = 1.0f;  // applied to `samples`
    std::vector<float> samples;  // gained and trimmed, for `recognise`
    std::size_t headCut = 0, tailCut = 0;  // samples trimmed at each end
};

class WhisperRecognizer : public std::enable_shared_from_this<WhisperRecognizer> {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::size_t maxSamples = 30 * sampleRate;  // the longest hold

    WhisperRecognizer();
    ~WhisperRecognizer();  // stops capture; lets a transcription under way finish
    WhisperRecognizer(const WhisperRecognizer&) = delete;
    WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;

    std::function<void()> onReady;
    std::function<void(const std::string& text)> onFinal;
    std::function<void(const std::string& code, const std::string& message)> onError;

    // Main thread. Build with std::make_shared: queued work holds it weakly.
    // Starts a round and capture; on success `onReady` has run before it returns.
    [[nodiscard]] std::optional<RecognitionStartError> start();
    // Ends capture; fails the round at once (`onError` before it returns) or
    // queues its transcription.
    void finish();
    // Abandons the current round; no callback follows for it.
    void cancel();
    // Loads the model in the background when one can be found.
    void prepare();
    // Waits for the transcription in progress, then stops everything and
    // releases the model. Once, at quit.
    void shutdown();
    bool isAvailable() const;

    // Set by the front from the preferences.
    std::string prefModelName;
    bool prefGpuEnabled = true;

    // The last capture, for the front's diagnostics and usage record. Main thread.
    double capturedSeconds = 0;
    double lastPeak = 0;
    double lastGain = 1.0;
    double lastHeadCut = 0;
    double lastTailCut = 0;

    // --- the level rules, pure ---------------------------------------------
    // The gain for a capture whose peak is `peak`: quiet speech is raised
    // towards 0.7, at most eightfold.
    static float gainFor(float peak);
    struct Trimmed {
        std::vector<float> samples;
        std::size_t headCut = 0, tailCut = 0;
    };
    // Cuts quiet stretches at both ends, keeping 0.12 s around the loud part.
    static Trimmed trimSilence(std::vector<float> samples);
    // Everything `finish` decides about a capture before recognition.
    static CaptureVerdict judgeCapture(std::vector<float> samples);

    // --- the model files -----------------------------------------------------
    // The folders looked in, in order; the bundled one only when there is a
    // resource folder.
    static std::vector<std::filesystem::path> candidateDirs();
    static std::optional<std::filesystem::path> resolveModel(std::string_view pref);
    static std::optional<std::filesystem::path> resolveModel(std::string_view pref,
                                                             const std::vector<std::filesystem::path>& dirs);
    static std::optional<std::filesystem::path> resolveVadModel();
    static std::optional<std::filesystem::path> resolveVadModel(const std::vector<std::filesystem::path>& dirs);
    // The message of a round that finds no model.
    static std::string notInstalledMessage();

    // --- the library -----------------------------------------------------------
    struct ContextDeleter {
        void operator()(whisper_context* context) const;
    };
    using Context = std::unique_ptr<whisper_context, ContextDeleter>;
    // None when the file cannot be loaded, whatever the loader does about it.
    static Context loadModel(const std::filesystem::path& model, bool gpu);
    struct Transcript {
        bool ok = false;
        std::string text;     // trimmed, when ok
        std::string failure;  // the "ASR_FAILED" message, when not
        bool spoiled = false;  // the library threw: the context is not to be used again
    };
    // One whisper_full over 16 kHz mono `samples`, with voice-activity
    // detection when `vadModel` is given.
    static Transcript recognise(whisper_context* context, const std::vector<float>& samples,
                                const std::optional<std::filesystem::path>& vadModel);

private:

    whisper_context* ensureContext();
    void consume(const float* samples, std::size_t frames);
    void stopCapture();
    std::vector<float> takeSamples();
    std::uint64_t currentRound() const;
    void transcribe(std::vector<float> samples, std::uint64_t round);
    void deliver(std::uint64_t round, std::function<void(WhisperRecognizer&)> result);

    // The capture of the running round; main thread.
    std::unique_ptr<AudioCapture> engine_;

    // Shared by the capture thread and the main thread; never held with roundLock_.
    std::mutex sampleLock_;
    std::unique_ptr<AudioConverter> converter_;
    std::vector<float> samples_;

    mutable std::mutex roundLock_;  // guards round_ only
    std::uint64_t round_ = 0;

    // Touched only on work_.
    Context ctx_;
    std::optional<std::filesystem::path> loadedPath_;

    // Last, so it is destroyed first: its pending jobs end before the rest goes.
    std::unique_ptr<dispatch::Queue> work_;
};

}  // namespace pellora
