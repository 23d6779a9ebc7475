#pragma once
// The speaking-time meter: measures how long speech output was audible and
// records each interval, rounded to whole seconds, as "tts" in the usage meter.
//
// Lock order: this meter's lock is held while it records, so it comes before
// the usage meter's and the upload client's; neither calls back in here.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pellora {

class BillingMeter;

class TtsMeter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `now` reads the wall clock; tests pass a clock of their own.
    explicit TtsMeter(std::shared_ptr<BillingMeter> ledger, Clock now = std::chrono::system_clock::now);

    TtsMeter(const TtsMeter&) = delete;
    TtsMeter& operator=(const TtsMeter&) = delete;

    // Audible speech began; an interval still open is recorded first.
    void playStarted();
    // Speech ended, was stopped or superseded, or the voice is being rebuilt.
    void playStopped();

private:
    void closeOpenLocked();

    const std::shared_ptr<BillingMeter> ledger_;
    const Clock now_;
    std::mutex lock_;  // guards playStartedAt_; held while an interval is recorded
    std::optional<std::chrono::system_clock::time_point> playStartedAt_;
};

}  // namespace pellora
