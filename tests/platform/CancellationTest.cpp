#include "platform/Cancellation.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pellora;
using namespace std::chrono_literals;

TEST(Cancellation, AWaitEndsEarlyWhenCancelled)
{
    Cancellation cancellation;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancellation.cancel();
    });
    EXPECT_TRUE(cancellation.waitFor(1h));
    canceller.join();
    EXPECT_TRUE(cancellation.waitFor(1h));  // and every later one at once
}

TEST(Cancellation, AWaitThatRunsOutIsNotCancelled)
{
    Cancellation cancellation;
    EXPECT_FALSE(cancellation.waitFor(10ms));
}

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
