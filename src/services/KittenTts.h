#pragma once
// The offline neural voice: a Kitten model through sherpa-onnx, played
// sentence by sentence while the rest is still being synthesised. One model,
// one player and at most one current utterance: a new request supersedes the
// one in progress, a stop silences it; both end it without a callback.
//
// A model folder is checked in a separate process before it is loaded here:
// the library ends the whole process on some damaged files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SherpaOnnxOfflineTts;

namespace pellora {

class AudioPlayer;
namespace dispatch {
class Queue;
}

class KittenTts : public std::enable_shared_from_this<KittenTts> {
public:
    struct Role {
        std::int32_t speakerId;
        std::string_view name;
        std::string_view gender;  // "female" or "male"
    };
    // The only speaker ids ever sent to the model.
    static const std::array<Role, 4> roles;

    // Where a model folder is looked for, and how it is checked.
    struct Setup {
        std::vector<std::filesystem::path> candidates;
        // The program that tries a folder in a process of its own.
        std::filesystem::path checker;
        // Where the checker's verdicts are kept between launches.
        std::filesystem::path verdicts;
    };
    // The application's: the voice folders of services/ModelFiles.h; the
    // checker in the private program folder.
    static Setup defaultSetup();

    // The first candidate holding all four entries of a model folder.
    static std::optional<std::filesystem::path> locateModelDir(const std::vector<std::filesystem::path>& candidates);

    // Loads the model on the calling thread (the main thread). None, with a
    // log line, when no usable folder is found or the model cannot be loaded.
    static std::shared_ptr<KittenTts> create(const Setup& setup = defaultSetup());

    ~KittenTts();
    KittenTts(const KittenTts&) = delete;
    KittenTts& operator=(const KittenTts&) = delete;

    // Main thread. `roleIndex` is clamped to the roles, `speed` to 0.5...1.6.
    // `onStart` runs when the first chunk is accepted, `onFinish` once when
    // playback ended normally; both on the main queue.
    void speak(const std::string& text, int roleIndex, float speed, std::function<void()> onStart,
               std::function<void()> onFinish);
    // Main thread: silences the current utterance; nothing is called back.
    void stop();

    int sampleRate() const { return sampleRate_; }
    int numSpeakers() const { return numSpeakers_; }

    // One line to the speech-output log "tts_log.txt". Any thread.
    static void log(std::string_view text) noexcept;

    // The checker's work, in its own process: loads the folder and speaks a
    // word. 0 when the folder is usable.
    static int checkModelDirInThisProcess(const std::filesystem::path& dir);

private:
    struct Utterance;
    using UtteranceRef = std::shared_ptr<Utterance>;

    KittenTts(const SherpaOnnxOfflineTts* tts, int sampleRate, int numSpeakers);

    void synthesize(const std::string& text, std::int32_t sid, float speed, const UtteranceRef& utt, std::uint64_t token);
    void startEngineIfNeeded();
    int generate(const std::string& text, std::int32_t sid, float speed, const UtteranceRef& utt, std::uint64_t token);
    bool acceptChunk(const float* samples, int count, const UtteranceRef& utt, std::uint64_t token, int& sampleCounter);
    void schedule(const float* samples, int count, const UtteranceRef& utt);
    void bufferDone(const UtteranceRef& utt);
    void finish(const UtteranceRef& utt);

    const SherpaOnnxOfflineTts* tts_;
    const int sampleRate_;
    const int numSpeakers_;
    std::unique_ptr<AudioPlayer> player_;
    std::unique_ptr<dispatch::Queue> queue_;  // "pellora.kitten.tts"
    std::mutex lock_;  // guards current_, token_ and every utterance's counters and flags
    UtteranceRef current_;
    std::uint64_t token_ = 0;
};

}  // namespace pellora
