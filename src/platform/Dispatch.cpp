#include "platform/Dispatch.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pellora::dispatch {

namespace {

// Static initialisation runs on the process's first thread.
std::atomic<std::thread::id> mainThreadId{std::this_thread::get_id()};

// Jobs for the main context wait in one FIFO; a single idle source drains it.
// GLib alone would order idle sources by priority and creation, which keeps
// FIFO too, but one source per batch is far cheaper under an event storm.
struct MainQueue {
    std::mutex lock;
    std::deque<Task> jobs;
    bool wakePending = false;
};

MainQueue& mainQueue()
{
    static auto* queue = new MainQueue;  // lives as long as the process
    return *queue;
}

gboolean drainMainQueue(gpointer)
{
    auto& queue = mainQueue();
    std::deque<Task> batch;
    {
        std::lock_guard guard(queue.lock);
        batch.swap(queue.jobs);
        queue.wakePending = false;
    }
    for (auto& job : batch) job();
    return G_SOURCE_REMOVE;
}

guint toMilliseconds(Duration delay)
{
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    return static_cast<guint>(std::clamp<long long>(ms, 0, G_MAXUINT));
}

}  // namespace

void adoptMainThread()
{
    mainThreadId = std::this_thread::get_id();
}

bool isMainThread()
{
    return mainThreadId.load() == std::this_thread::get_id();
}

#ifndef NDEBUG
void assertMainThread(std::source_location caller)
{
    if (isMainThread()) return;
    std::fprintf(stderr, "%s:%u: %s must run on the main thread\n", caller.file_name(),
                 static_cast<unsigned>(caller.line()), caller.function_name());
    std::abort();
}
#endif

void mainAsync(Task task)
{
    auto& queue = mainQueue();
    bool wake = false;
    {
        std::lock_guard guard(queue.lock);
        queue.jobs.push_back(std::move(task));
        wake = !queue.wakePending;
        queue.wakePending = true;
    }
    if (!wake) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drainMainQueue, nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

WorkItemRef mainAfter(Duration delay, Task task)
{
    auto item = std::make_shared<WorkItem>(std::move(task));
    GSource* source = g_timeout_source_new(toMilliseconds(delay));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<WorkItemRef*>(data))->perform();
            return G_SOURCE_REMOVE;
        },
        new WorkItemRef(item), [](gpointer data) { delete static_cast<WorkItemRef*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return item;
}

void nameThisThread(const std::string& label)
{
    // Thread names are limited to 15 bytes; the tail of the label is the telling part.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

bool runMainUntil(const std::function<bool()>& done, Duration timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A short periodic wake keeps the blocking iteration from sleeping past
    // the deadline or past a condition set by another thread.
    guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// ---------------------------------------------------------------------------

struct Queue::Impl : std::enable_shared_from_this<Queue::Impl> {
    std::string label;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Task> jobs;
    bool stopping = false;
    Growth growth = Growth::fixed;
    Duration keepIdle{};
    std::size_t baseWorkers = 1;  // made with the queue, never retired
    std::size_t idle = 0;  // workers waiting for a job
    std::vector<std::thread> workers;

    // Under `lock`. Each worker shares the queue's state, so one that
    // outlives the Queue object (see the destructor) still finds it.
    void addWorker()
    {
        workers.emplace_back([self = shared_from_this()] { self->work(); });
    }

    void work()
    {
        current = this;
        nameThisThread(label);
        for (;;) {
            Task job;
            {
                std::unique_lock guard(lock);
                ++idle;
                bool woken = wake.wait_for(guard, keepIdle, [&] { return stopping || !jobs.empty(); });
                --idle;
                if (!woken) {
                    if (retire()) return;
                    continue;
                }
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    // Under `lock`, idle for `keepIdle`: a worker the queue added when it was
    // busy lets its thread go; the queue's own workers stay. Once stopping,
    // the destructor owns the list and joins everyone instead.
    bool retire()
    {
        if (growth != Growth::whenBusy || stopping || workers.size() <= baseWorkers) return false;
        auto self = std::ranges::find(workers, std::this_thread::get_id(), &std::thread::get_id);
        self->detach();
        workers.erase(self);
        return true;
    }

    void post(Task task)
    {
        {
            std::lock_guard guard(lock);
            jobs.push_back(std::move(task));
            if (growth == Growth::whenBusy && !stopping && jobs.size() > idle) addWorker();
        }
        wake.notify_one();
    }

    static thread_local Impl* current;
};

thread_local Queue::Impl* Queue::Impl::current = nullptr;

namespace {

// One thread holds every delayed job of the worker queues and hands each to
// its queue when due.
class Timer {
public:
    static Timer& shared()
    {
        static auto* timer = new Timer;  // lives as long as the process
        return *timer;
    }

    void schedule(Duration delay, Task fire)
    {
        {
            std::lock_guard guard(lock_);
            due_.push(Entry{std::chrono::steady_clock::now() + delay, sequence_++, std::move(fire)});
        }
        wake_.notify_one();
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point when;
        unsigned long long sequence;
        Task fire;
        bool operator>(const Entry& other) const
        {
            return when != other.when ? when > other.when : sequence > other.sequence;
        }
    };

    Timer()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "pellora.timer");
        std::unique_lock guard(lock_);
        for (;;) {
            if (due_.empty()) {
                wake_.wait(guard);
                continue;
            }
            auto when = due_.top().when;
            if (std::chrono::steady_clock::now() < when) {
                wake_.wait_until(guard, when);
                continue;
            }
            Entry entry = due_.top();
            due_.pop();
            guard.unlock();
            entry.fire();
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> due_;
    unsigned long long sequence_ = 0;
};

}  // namespace

Queue::Queue(std::string label, unsigned workers, Growth growth, Duration keepIdle) : impl_(std::make_shared<Impl>())
{
    impl_->keepIdle = keepIdle;
    impl_->baseWorkers = std::max(1u, workers);
    impl_->label = std::move(label);
    impl_->growth = growth;
    std::lock_guard guard(impl_->lock);
    for (unsigned i = 0; i < std::max(1u, workers); ++i) impl_->addWorker();
}

Queue::~Queue()
{
    {
        std::lock_guard guard(impl_->lock);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    // A job of this queue that drops the last owner of the queue (a completion
    // that releases the client whose queue runs it) must not wait for itself:
    // its worker is let go and ends after the jobs already posted.
    for (auto& worker : impl_->workers) {
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

void Queue::async(Task task)
{
    impl_->post(std::move(task));
}

void Queue::sync(Task task)
{
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> finished;
    impl_->post([&] {
        task();
        finished.set_value();
    });
    finished.get_future().wait();
}

WorkItemRef Queue::after(Duration delay, Task task)
{
    auto item = std::make_shared<WorkItem>(std::move(task));
    // The queue is held weakly: a queue that is gone by then drops the job.
    Timer::shared().schedule(delay, [queue = std::weak_ptr<Impl>(impl_), item] {
        if (auto target = queue.lock(); target && !item->isCancelled()) target->post([item] { item->perform(); });
    });
    return item;
}

const std::string& Queue::label() const
{
    return impl_->label;
}

bool Queue::isCurrent() const
{
    return Impl::current == impl_.get();
}

Queue& background()
{
    static auto* queue = new Queue("pellora.background", std::max(2u, std::thread::hardware_concurrency() / 2));
    return *queue;
}

Queue& longRunning()
{
    static auto* queue = new Queue("pellora.long-running", 2, Queue::Growth::whenBusy);
    return *queue;
}

}  // namespace pellora::dispatch
