#pragma once
// A flag that one piece of work is called off, shared by everything that work
// waits on: its network requests and its pauses. Cancelling is safe from any
// thread and cannot be undone.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/Dispatch.h"

namespace pellora {

class Cancellation {
public:
    void cancel();
    bool isCancelled() const;

    // Waits `duration`; returns at once, with true, when cancelled before or during it.
    bool waitFor(dispatch::Duration duration);

    // For the platform's waits: `onCancel` runs once, on the cancelling thread,
    // and never after `unsubscribe` has returned. It must be short and must not
    // call back into this object. Gives nothing when already cancelled.
    using Subscription = std::uint64_t;
    std::optional<Subscription> subscribe(std::function<void()> onCancel);
    void unsubscribe(Subscription subscription);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    Subscription next_ = 0;
    std::map<Subscription, std::function<void()>> subscribers_;
};

}  // namespace pellora
