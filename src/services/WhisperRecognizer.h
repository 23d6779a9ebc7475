#pragma once
// Turns one utterance of the learner into English text on this machine: each
// round captures the default audio input, converts it as it arrives to 16 kHz
// mono, and when the round is finished rejects captures that are too short or
// silent, lifts quiet speech, trims silence at both ends and runs whisper.cpp
// on its own serial queue. Results reach the callbacks on the main thread.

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
    ~WhisperRecognizer();  // stops capture and a transcription under way
    WhisperRecognizer(const WhisperRecognizer&) = delete;
    WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;

    std::function<void()> onReady;
    std::function<void(const std::string& text)> onFinal;
    std::function<void(const std::string& code, const std::string& message)> onError;

    // Main thread. Build with std::make_shared: queued work holds it weakly.
    // The microphone is opened and closed on a queue of its own, so none of
    // these waits for the sound server.
    //
    // Starts a round. `onReady` follows once sound flows from the microphone,
    // or `onError` when capture cannot start ("NO_ENGINE_RESPONSE",
    // "START_FAILED"). A start that a newer one overtakes before its turn
    // opens nothing.
    void start();
    // Ends capture, then fails the round ("NO_MATCH") or transcribes what the
    // microphone delivered up to this call.
    void finish();
    // Abandons the current round; no callback follows for it.
    void cancel();
    // Loads the model in the background when one can be found.
    void prepare();
    // Stops the transcription in progress and waits for it to end, then stops
    // everything and releases the model. Once, at quit.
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
    // The model files to use now (services/ModelFiles.h).
    static std::optional<std::filesystem::path> resolveModel(std::string_view pref);
    static std::optional<std::filesystem::path> resolveVadModel();
    // The voice-activity model when the library can load it whole; a damaged
    // one is left out, with a line in the diagnostic log.
    static std::optional<std::filesystem::path> usableVadModel();

    // How many threads a transcription uses when the process may run on
    // `processors`, and with what it may run on now.
    static int threadsFor(unsigned processors);
    static int recognitionThreads();
    // The message of a round that finds no model: none at all, or only
    // damaged ones (named by the first of them).
    static std::string notInstalledMessage();
    static std::string damagedModelMessage(const std::filesystem::path& model);
    // Which of the two holds now for the preferred name `pref`.
    static std::string noModelMessage(std::string_view pref);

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
        bool stopped = false;  // `stop` said so and the library stopped early
    };
    // One whisper_full over 16 kHz mono `samples`, with voice-activity
    // detection when `vadModel` is given. The library asks `stop` (when set)
    // as it goes and ends early once it answers true.
    static Transcript recognise(whisper_context* context, const std::vector<float>& samples,
                                const std::optional<std::filesystem::path>& vadModel,
                                int threads = recognitionThreads(), const std::function<bool()>& stop = {});

private:

    whisper_context* ensureContext();
    void onCapture(const dispatch::Task& task);  // runs `task` on capture_ and waits
    void openCapture(std::uint64_t round);
    void consume(const float* samples, std::size_t frames);
    // Ends the capture, with what the source delivered up to now when `keepTheTail`.
    void stopCapture(bool keepTheTail = false);
    std::vector<float> takeSamples();
    void judge(std::vector<float> samples);
    std::uint64_t currentRound() const;
    void supersede();  // raises the round: whatever belongs to the old one is dropped
    void transcribe(std::vector<float> samples, std::uint64_t round);
    void deliver(std::uint64_t round, std::function<void(WhisperRecognizer&)> result);

    // The capture of the running round; touched only on capture_.
    std::unique_ptr<AudioCapture> engine_;

    // Shared by the capture thread and capture_; never held with roundLock_.
    std::mutex sampleLock_;
    std::unique_ptr<AudioConverter> converter_;
    std::vector<float> samples_;
    std::uint64_t capturing_ = 0;  // the round the samples belong to
    bool heard_ = false;           // its first sound has arrived

    mutable std::mutex roundLock_;  // guards round_ only
    std::uint64_t round_ = 0;

    // Touched only on work_.
    Context ctx_;
    std::optional<std::filesystem::path> loadedPath_;

    // Last, so they are destroyed first: their pending jobs end before the rest goes.
    std::unique_ptr<dispatch::Queue> capture_;  // opens and closes the microphone
    std::unique_ptr<dispatch::Queue> work_;
};

}  // namespace pellora
