#include "platform/Cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

using namespace pellora;
using namespace std::chrono_literals;

TEST(Cancellation, SubscribersHearOnceAndNotAfterLeaving)
{
    Cancellation cancellation;
    int stayed = 0, left = 0;
    cancellation.subscribe([&] { ++stayed; });
    auto leaving = cancellation.subscribe([&] { ++left; });
    ASSERT_TRUE(leaving);
    cancellation.unsubscribe(*leaving);
    cancellation.cancel();
    cancellation.cancel();
    EXPECT_EQ(stayed, 1);
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(cancellation.subscribe([] {}));
}

// The wait between attempts: whenever the cancel comes, the next attempt runs
// exactly once, on the queue, and never waits out the delay once cancelled.
struct RetryCase {
    const char* name;
    dispatch::Duration delay;
    enum class Cancel { never, before, during, afterItRan } cancel;
};

class AfterDelayOrCancel : public ::testing::TestWithParam<RetryCase> {};

TEST_P(AfterDelayOrCancel, RunsOnceOnTheQueue)
{
    const auto& param = GetParam();
    dispatch::Queue queue("pellora.test.retry", 1);
    auto cancellation = std::make_shared<Cancellation>();
    std::atomic<int> runs{0};
    std::atomic<bool> onQueue{false};
    std::promise<void> ran;
    if (param.cancel == RetryCase::Cancel::before) cancellation->cancel();
    const auto scheduled = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    afterDelayOrCancel(queue, param.delay, cancellation, [&] {
        waited = std::chrono::steady_clock::now() - scheduled;
        onQueue = queue.isCurrent();
        if (++runs == 1) ran.set_value();
    });
    if (param.cancel == RetryCase::Cancel::during) cancellation->cancel();
    // A guard against hanging, not a measure: a cancelled one-hour wait ends at once.
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    if (param.cancel == RetryCase::Cancel::afterItRan) cancellation->cancel();
    if (param.delay < 1h) {
        // The timer's own turn comes before this marker's: after it, both
        // ways to run the attempt have had their go.
        std::promise<void> marker;
        queue.after(param.delay, [&] { marker.set_value(); });
        marker.get_future().wait();
    }
    queue.sync([] {});
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(onQueue);
    if (param.cancel == RetryCase::Cancel::never) {
        EXPECT_GE(waited, param.delay);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cancellation, AfterDelayOrCancel,
    ::testing::Values(RetryCase{"NotCancelled", 30ms, RetryCase::Cancel::never},
                      RetryCase{"CancelledBefore", 1h, RetryCase::Cancel::before},
                      RetryCase{"CancelledDuringTheDelay", 1h, RetryCase::Cancel::during},
                      RetryCase{"CancelledWithTheTimerStillToFire", 20ms, RetryCase::Cancel::during},
                      RetryCase{"CancelledAfterItRan", 0ms, RetryCase::Cancel::afterItRan}),
    [](const auto& test) { return std::string(test.param.name); });
