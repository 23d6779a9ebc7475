#include "platform/Cancellation.h"

namespace pellora {

void Cancellation::cancel()
{
    std::lock_guard guard(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    // Run under the lock so that an unsubscribe that returns has no call in flight.
    for (auto& [id, onCancel] : subscribers_) onCancel();
    subscribers_.clear();
    changed_.notify_all();
}

bool Cancellation::isCancelled() const
{
    std::lock_guard guard(lock_);
    return cancelled_;
}

bool Cancellation::waitFor(dispatch::Duration duration)
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, duration, [this] { return cancelled_; });
}

std::optional<Cancellation::Subscription> Cancellation::subscribe(std::function<void()> onCancel)
{
    std::lock_guard guard(lock_);
    if (cancelled_) return std::nullopt;
    subscribers_.emplace(++next_, std::move(onCancel));
    return next_;
}

void Cancellation::unsubscribe(Subscription subscription)
{
    std::lock_guard guard(lock_);
    subscribers_.erase(subscription);
}

}  // namespace pellora
