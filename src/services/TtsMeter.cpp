#include "services/TtsMeter.h"

#include "services/BillingMeter.h"

#include <cmath>
#include <utility>

namespace pellora {

TtsMeter::TtsMeter(std::shared_ptr<BillingMeter> ledger, Clock now) : ledger_(std::move(ledger)), now_(std::move(now)) {}

void TtsMeter::playStarted()
{
    std::lock_guard guard(lock_);
    closeOpenLocked();
    playStartedAt_ = now_();
}

void TtsMeter::playStopped()
{
    std::lock_guard guard(lock_);
    closeOpenLocked();
}

void TtsMeter::closeOpenLocked()
{
    if (!playStartedAt_) return;
    const auto start = *std::exchange(playStartedAt_, std::nullopt);
    // Negative when the wall clock was set back meanwhile: rounds to nothing recorded.
    const double elapsed = std::chrono::duration<double>(now_() - start).count();
    const auto seconds = static_cast<std::int64_t>(std::round(elapsed));  // halves away from zero
    if (seconds > 0) ledger_->record("tts", seconds);
}

}  // namespace pellora
