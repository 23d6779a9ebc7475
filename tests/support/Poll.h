#pragma once
// Waiting for what the code under test does on its own time: a file, a log
// line, a window, a request, a process ending. On a small or busy machine that
// can come late, so a test asks again until a deadline instead of looking once,
// and keeps what it saw last for the failure message.

#include <chrono>
#include <thread>

namespace pellora::test {

// Calls `look` every `interval` until `done` accepts what it returned or
// `timeout` has passed; returns what `look` returned last either way.
template <typename Look, typename Done>
auto pollUntil(Look look, Done done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto seen = look();
        if (done(seen) || std::chrono::steady_clock::now() >= deadline) return seen;
        std::this_thread::sleep_for(interval);
    }
}

// The same for a yes-or-no question: true as soon as `condition` holds, false
// when it still does not at the deadline.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(50))
{
    return pollUntil([&] { return static_cast<bool>(condition()); }, [](bool held) { return held; }, timeout,
                     interval);
}

}  // namespace pellora::test
