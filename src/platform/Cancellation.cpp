#include "platform/Cancellation.h"

#include <atomic>

namespace pellora {

void Cancellation::cancel()
{
    std::lock_guard guard(lock_);
    if (cancelled_) return;
    cancelled_ = true;
    // Run under the lock so that an unsubscribe that returns has no call in flight.
    for (auto& [id, onCancel] : subscribers_) onCancel();
    subscribers_.clear();
}

bool Cancellation::isCancelled() const
{
    std::lock_guard guard(lock_);
    return cancelled_;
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

void afterDelayOrCancel(dispatch::Queue& queue, dispatch::Duration delay,
                        const std::shared_ptr<Cancellation>& cancellation, dispatch::Task next)
{
    // The timer and the cancellation race to post `next`; the first one takes it.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto once = [claimed, next = std::move(next)] {
        if (!claimed->exchange(true)) next();
    };
    auto subscription = cancellation->subscribe([&queue, once] { queue.async(once); });
    if (!subscription) return queue.async(once);
    // The delayed job also ends the subscription, which otherwise would keep
    // `next` (and what it holds) alive as long as the cancellation.
    queue.after(delay, [once, cancellation, id = *subscription] {
        cancellation->unsubscribe(id);
        once();
    });
}

}  // namespace pellora
