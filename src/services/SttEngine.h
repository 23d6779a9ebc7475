#pragma once
// The page-facing front of on-device speech recognition: runs the listening
// rounds the page starts and stops, checks the microphone permission, bounds
// every capture to 30 seconds, turns the recognizer's results into page events,
// records the seconds of each recognised utterance as usage "asr", and writes
// every step to the shared diagnostic log. Main thread only (checked in debug
// builds).

#include "platform/Dispatch.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pellora {

class BillingMeter;
class EventsBus;
class MicrophonePermission;
class PrefsStore;
class WhisperRecognizer;

class SttEngine : public std::enable_shared_from_this<SttEngine> {
public:
    static constexpr double maxHoldSeconds = 30.0;

    // Reads the preferences "whisper_model" and "whisper_gpu" once, here.
    static std::shared_ptr<SttEngine> create(std::shared_ptr<EventsBus> events, PrefsStore& prefs,
                                             std::shared_ptr<BillingMeter> ledger, MicrophonePermission& permission);
    ~SttEngine();

    void start(const std::string& id);  // "startListening"
    void stop();                        // "stopListening" and the hold timer
    bool debug = false;                 // "sttSetDebug"
    void prepare();                     // loads the model in the background
    void shutdown();                    // at quit; waits for a transcription under way
    bool isAvailable() const;

    // The shared diagnostic log "stt_log.txt". Any thread; never fails.
    static void appendSttLog(std::string_view text) noexcept;

    // The whole seconds a capture counts for: rounded, halves away from zero.
    static std::int64_t roundedSeconds(double seconds);
    // The text of "stt_debug" and the figures of the result's log line.
    static std::string debugText(std::int64_t secs, const std::string& text, double peak, double gain, double headCut,
                                 double tailCut);

    // The recognizer, for the diagnostics of tests and benchmarks.
    WhisperRecognizer& recognizer() { return *rec_; }

private:
    SttEngine(std::shared_ptr<EventsBus> events, std::shared_ptr<BillingMeter> ledger, MicrophonePermission& permission);
    void wire();
    void deliver(const std::string& text);
    void finishRound(const std::string& code, const std::string& message);
    void cancelTimer();

    std::shared_ptr<BillingMeter> ledger_;
    std::shared_ptr<EventsBus> events_;
    MicrophonePermission& permission_;
    std::shared_ptr<WhisperRecognizer> rec_;
    std::string reqId_;
    bool active_ = false;
    bool billed_ = false;
    dispatch::WorkItemRef maxHoldTimer_;
};

}  // namespace pellora
