#pragma once
// A flag that one piece of work is called off, shared by everything that work
// waits on: its network requests and its pauses. Cancelling is safe from any
// thread and cannot be undone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Dispatch.h"

namespace pellora {

class Cancellation {
public:
    void cancel();
    bool isCancelled() const;

    // For the platform's waits: `onCancel` runs once, on the cancelling thread,
    // and never after `unsubscribe` has returned. It must be short and must not
    // call back into this object. Gives nothing when already cancelled.
    using Subscription = std::uint64_t;
    std::optional<Subscription> subscribe(std::function<void()> onCancel);
    void unsubscribe(Subscription subscription);

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    Subscription next_ = 0;
    std::map<Subscription, std::function<void()>> subscribers_;
};

// The wait between two attempts of a piece of work: `next` runs on `queue`
// once `delay` has passed, or as soon as `cancellation` is cancelled (at once
// when it already is), whichever comes first, and only once. No thread waits
// meanwhile; the attempt that runs early finds the work cancelled and says so.
// `queue` must outlive the wait.
void afterDelayOrCancel(dispatch::Queue& queue, dispatch::Duration delay,
                        const std::shared_ptr<Cancellation>& cancellation, dispatch::Task next);

}  // namespace pellora
