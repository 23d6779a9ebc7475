/*
 * Checks the order, threading, delays and lifetime of the main queue and of queues with their own
 * worker threads. The MainQueueTest cases take the main role for the test's thread and drain
 * posted jobs through runMainUntil, while the QueueTest cases wait through sync, promises or
 * polling before they look at what the workers wrote. Jobs capture the test's locals by reference,
 * so a test must not return while one of its jobs can still run.
 */
#include "platform/Dispatch.h"

#include "support/Poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace pellora::dispatch;
using namespace std::chrono_literals;

class MainQueueTest : public ::testing::Test {
protected:
    // The cases drain the main queue from the thread gtest runs them on, so that thread must hold
    // the main role before the first post.
    void SetUp() override { adoptMainThread(); }
};

TEST_F(MainQueueTest, DefersEvenOnTheMainThreadAndKeepsOrder)
{
    std::vector<int> seen;
    mainAsync([&] {
        seen.push_back(1);
        mainAsync([&] { seen.push_back(3); });  // posted while draining: runs in a later pass
        seen.push_back(2);
    });
    // mainAsync only queues, even here on the main thread. Had it called inline, seen would
    // already hold 1, 3, 2.
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(runMainUntil([&] { return seen.size() == 3; }, 2s));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainQueueTest, JobsFromManyThreadsRunOnTheMainThreadInPerThreadOrder)
{
    constexpr int threads = 4, perThread = 500;
    // One list per poster, since order is promised within a thread and not between threads. The
    // lists need no lock: the jobs that fill them and the checks below share the main thread.
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> total{0};
    std::atomic<bool> offMain{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                mainAsync([&, t, i] {
                    if (!isMainThread()) offMain = true;
                    seen[t].push_back(i);
                    ++total;
                });
        });
    // With the posters joined first, all 4 * 500 = 2000 jobs are queued before the draining
    // starts.
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(runMainUntil([&] { return total == threads * perThread; }, 5s));
    EXPECT_FALSE(offMain);
    for (auto& list : seen) EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

TEST_F(MainQueueTest, DelayedJobRunsAfterItsDelayUnlessCancelled)
{
    bool ran = false, cancelledRan = false;
    // Taken before the job is posted, so elapsed cannot come out shorter than the delay the queue
    // kept.
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration elapsed{};
    mainAfter(50ms, [&] {
        ran = true;
        elapsed = std::chrono::steady_clock::now() - start;
    });
    // Due at 10ms, well before the 50ms job, so it would have had its turn by the time ran ends
    // the wait.
    mainAfter(10ms, [&] { cancelledRan = true; })->cancel();
    EXPECT_TRUE(runMainUntil([&] { return ran; }, 2s));
    EXPECT_GE(elapsed, 50ms);
    EXPECT_FALSE(cancelledRan);
}

TEST(QueueTest, SerialQueueRunsInOrderOnOneThreadAndSyncWaits)
{
    Queue queue("pellora.test.serial", 1);
    // Neither container has a lock: one worker does the writing, and the test reads them only
    // after sync has returned.
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    bool onQueue = false;
    queue.sync([&] { onQueue = queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    ASSERT_EQ(seen.size(), 100u);  // sync returns only after everything posted before it
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(QueueTest, SyncFromTheQueueItselfDoesNotDeadlock)
{
    Queue queue("pellora.test.reentrant", 1);
    int depth = 0;
    // The inner sync is called on the only worker. If it queued its job and waited, that worker
    // would be waiting for itself.
    queue.sync([&] { queue.sync([&] { depth = 2; }); });
    EXPECT_EQ(depth, 2);
}

TEST(QueueTest, ConcurrentQueueRunsJobsAtTheSameTime)
{
    Queue queue("pellora.test.pool", 4);
    std::mutex lock;
    std::condition_variable allIn;
    int inside = 0;
    std::atomic<int> met{0};
    for (int i = 0; i < 4; ++i)
        queue.async([&] {
            std::unique_lock guard(lock);
            ++inside;
            allIn.notify_all();
            // Waiting releases the lock, which lets the other jobs in. On a single worker the
            // first three would time out and only the fourth would find inside == 4, leaving met
            // at 1.
            if (allIn.wait_for(guard, 2s, [&] { return inside == 4; })) ++met;
        });
    queue.sync([] {});
    pellora::test::waitUntil([&] { return met == 4; }, 10s);
    EXPECT_EQ(met, 4);  // four jobs waited for each other: they ran in parallel
}

TEST(QueueTest, GrowingQueueNeverLeavesAJobWaitingBehindBlockedOnes)
{
    // Twice as many blocking jobs as it starts with workers: each must get a
    // thread of its own, or they never all meet.
    constexpr int jobs = 8;
    Queue queue("pellora.test.growing", jobs / 2, Queue::Growth::whenBusy);
    std::mutex lock;
    std::condition_variable allIn;
    int inside = 0;
    // done counts jobs that met and jobs that timed out, so the poll below sees the end either
    // way. With just four threads the first four would time out and the other four would meet,
    // leaving met at 4.
    std::atomic<int> met{0}, done{0};
    for (int i = 0; i < jobs; ++i)
        queue.async([&] {
            std::unique_lock guard(lock);
            ++inside;
            allIn.notify_all();
            if (allIn.wait_for(guard, 5s, [&] { return inside == jobs; })) ++met;
            ++done;
        });
    pellora::test::waitUntil([&] { return done == jobs; }, 15s);
    EXPECT_EQ(met, jobs);
}

// Threads of this process whose name is `name`, as the system lists them.
int threadsNamed(const std::string& name)
{
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        // A thread that ends between the listing and this read leaves comm empty and is not
        // counted.
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name;
    }
    return count;
}

TEST(QueueTest, WorkersAddedWhenBusyEndAfterIdlingAndComeBackWhenNeeded)
{
    constexpr int jobs = 12;
    // The name has 14 characters. Linux keeps 15 of a thread name, so a longer one would be cut
    // and threadsNamed would not find it.
    Queue queue("pl.test.retire", 1, Queue::Growth::whenBusy, 50ms);
    // The second round needs the extra workers again after the first round saw them end.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> started{0};
        std::vector<std::future<void>> finished;
        for (int i = 0; i < jobs; ++i) {
            // The job shares ownership of its promise, which therefore outlives the loop iteration
            // that made it.
            auto done = std::make_shared<std::promise<void>>();
            finished.push_back(done->get_future());
            queue.async([&started, released, done] {
                ++started;
                released.wait();
                done->set_value();
            });
        }
        pellora::test::waitUntil([&] { return started == jobs; }, 10s);
        EXPECT_EQ(started, jobs) << "round " << round;
        EXPECT_GE(threadsNamed("pl.test.retire"), jobs) << "round " << round;
        release.set_value();
        for (auto& f : finished) f.wait();

        // Idle, the added workers end; the one the queue was made with stays.
        pellora::test::waitUntil([] { return threadsNamed("pl.test.retire") <= 1; }, 10s);
        EXPECT_EQ(threadsNamed("pl.test.retire"), 1) << "round " << round;
    }
}

TEST(QueueTest, DelayedJobsRunInDeadlineOrderAndCancelledOnesNever)
{
    Queue queue("pellora.test.delayed", 1);
    std::mutex lock;
    std::vector<int> seen;
    auto note = [&](int value) {
        return [&, value] {
            std::lock_guard guard(lock);
            seen.push_back(value);
        };
    };
    queue.after(60ms, note(3));
    queue.after(20ms, note(1));
    queue.after(40ms, note(2));
    queue.after(30ms, note(99))->cancel();
    // The last deadline is 60ms, so by 150ms the jobs are due; the sync then waits behind what was
    // posted.
    std::this_thread::sleep_for(150ms);
    queue.sync([] {});
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(QueueTest, DelayedJobOfAQueueThatIsGoneIsDropped)
{
    std::atomic<bool> ran{false};
    {
        Queue queue("pellora.test.gone", 1);
        queue.after(20ms, [&] { ran = true; });
    }
    std::this_thread::sleep_for(80ms);
    EXPECT_FALSE(ran);
}

TEST(QueueTest, AQueueDestroyedByItsOwnJobFinishesWhatWasPosted)
{
    auto queue = std::make_shared<Queue>("pellora.test.self", 1);
    std::atomic<bool> later{false};
    std::promise<void> released;
    queue->async([&, owner = queue]() mutable {
        owner->async([&] { later = true; });
        // With the test's pointer gone, owner holds the last reference, so the reset after it runs
        // the destructor on the worker. released is set only if that destructor returns.
        queue.reset();
        owner.reset();  // the last owner goes on the queue's own worker
        released.set_value();
    });
    ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
    pellora::test::waitUntil([&] { return later.load(); }, 5s);
    EXPECT_TRUE(later);
}

TEST(QueueTest, SharedQueuesExistOnce)
{
    EXPECT_EQ(&background(), &background());
    std::atomic<bool> ran{false};
    background().after(1ms, [&] { ran = true; });
    pellora::test::waitUntil([&] { return ran.load(); }, 5s);
    EXPECT_TRUE(ran);
}

TEST(MainThreadCheck, ACallFromAnotherThreadAbortsInDebugBuilds)
{
#ifdef NDEBUG
    GTEST_SKIP() << "checked in debug builds only";
#else
    assertMainThread();  // the process's first thread is the main thread unless another adopted the role
    // The abort in the second thread ends the whole child process of the death test, whose stderr
    // must contain this text.
    EXPECT_DEATH(std::thread([] { assertMainThread(); }).join(), "must run on the main thread");
#endif
}
