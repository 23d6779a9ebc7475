#pragma once
// The desktop's own speech synthesizer: espeak-ng, in process, played through
// an AudioPlayer. espeak keeps global state, so every synthesizer of the
// process shares one worker thread, "pellora.espeak", and one synthesis runs
// at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

struct SystemVoice {
    enum class Gender { unspecified, male, female };

    std::string identifier;  // an espeak voice spec, e.g. "en-us+f3"
    std::string name;        // readable, e.g. "English (America), female3"
    std::string language;    // as espeak gives it, e.g. "en-us"
    Gender gender = Gender::unspecified;
    int quality = 0;         // espeak has one quality
};

struct SpeechRequest {
    std::string text;
    std::optional<std::string> voice;  // an identifier; none or unknown: the default voice
    float wordsPerMinute = 175;
    float pitchMultiplier = 1.0f;  // 1.0 is espeak's default pitch; 0.5 to 2.0 span its range
    float volume = 1.0f;           // 0 to 1
    std::int64_t tag = 0;          // handed back with every notification
};

class SystemSynthesizer {
public:
    static constexpr float defaultRate = 175;  // words per minute
    static constexpr float minimumRate = 80;
    static constexpr float maximumRate = 450;

    SystemSynthesizer();
    // Stops at once; no notification follows.
    ~SystemSynthesizer();
    SystemSynthesizer(const SystemSynthesizer&) = delete;
    SystemSynthesizer& operator=(const SystemSynthesizer&) = delete;

    // espeak's English voices (MBROLA voices left out, they cannot speak
    // without their own program), each plain and with espeak's numbered
    // female and male variants. Blocks while a synthesis runs.
    static std::vector<SystemVoice> installedVoices();
    // The voice for a language code such as "en-US", when espeak has one.
    static std::optional<SystemVoice> voiceForLanguage(const std::string& code);

    // Cancels what is speaking (or waiting to) and speaks `request`.
    void speak(SpeechRequest request);
    // Silences at once; the utterance in progress, if any, is cancelled.
    void stopSpeaking();

    // Notifications, on the main queue. "Start" when the first audio is
    // handed to the sound server, "finish" after the last was played,
    // "cancel" for an utterance stopped or superseded before it finished.
    std::function<void(std::int64_t tag)> onStart;
    std::function<void(std::int64_t tag)> onFinish;
    std::function<void(std::int64_t tag)> onCancel;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pellora
