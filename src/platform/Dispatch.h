#pragma once
// The one place where work changes threads.
//
// The main queue is GLib's default main context: everything the page sees
// runs there. Engines own serial queues; independent jobs that block go to a
// shared pool that grows; delayed jobs are cancellable work items. A wait
// between attempts is a job re-scheduled with `after` (or, when an abort must
// cut it short, `afterDelayOrCancel` in platform/Cancellation.h), never a
// worker that sleeps.
//
// Every thread the application starts (names are cut to their last 15 bytes
// by the system):
//
// | thread                 | started by                                  | what runs on it                                    |
// |------------------------|---------------------------------------------|----------------------------------------------------|
// | the process's own      | the system; Application::run adopts it      | the GTK main loop and the main queue: window, web  |
// |                        |                                             | view, bridge, controller, event delivery, prefs    |
// | pellora.background     | background(), at first use; half the cores, | short background jobs; upload retries (after)      |
// |                        | at least 2                                  |                                                    |
// | pellora.long-running   | longRunning(), at first use; 2, growing     | chat requests and connection tests, each holding   |
// |                        | while every worker is busy; an added one    | its worker while it reads the reply; their retries |
// |                        | ends after 10 s idle                        | (afterDelayOrCancel)                               |
// | pellora.timer          | the first Queue::after                      | hands every due delayed job to its queue; runs     |
// |                        |                                             | nothing itself                                     |
// | pellora.http           | each HttpClient (one per service)           | the client's serial queue: whole-response          |
// |                        |                                             | completions of `load` (usage uploads)              |
// | pellora.http.io        | each HttpClient (one per service)           | libcurl's transfers of that client                 |
// | pellora.local-origin   | LocalOriginServer::start, one per core      | accepts and serves the page's requests on          |
// |                        | (at least 2)                                | 127.0.0.1:8443 and [::1]:8443                      |
// | pellora.prefs          | the PrefsStore                              | the preference writes, in order: the credential    |
// |                        |                                             | store (which may wait on a keyring prompt), then   |
// |                        |                                             | the user defaults                                  |
// | threaded-ml (libpulse) | each AudioPlayer and AudioCapture while it  | the sound server's stream callbacks; the capture   |
// |                        | is connected (PulseConnection)              | tap with each 4096-frame buffer                    |
// | pellora.audio.player   | each AudioPlayer                            | completions of played or dropped buffers           |
// | pellora.espeak         | SystemSynthesizer, once per process         | espeak-ng: one synthesis at a time                 |
// | pellora.kitten.tts     | each KittenTts                              | offline synthesis, chunk acceptance, scheduling    |
// | pellora.capture        | the WhisperRecognizer                       | opens and closes the microphone for each listening |
// |                        |                                             | round                                              |
// | pellora.whisper        | the WhisperRecognizer                       | model loading and transcription                    |
// | pellora.voicepack.     | VoicePack, once per process                 | unpacking and merging a downloaded pack, one at a  |
// |   unpack               |                                             | time                                               |
//
// Libraries start threads of their own (GLib's D-Bus and worker threads,
// WebKit's, libcurl's name resolution); none of them runs our code: what they
// report reaches it on the main thread or on one of the threads above.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

namespace pellora::dispatch {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

// A scheduled job that can be called off. Cancelling is safe from any thread;
// a job already running is not interrupted.
class WorkItem {
public:
    explicit WorkItem(Task task) : task_(std::move(task)) {}

    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }

    // Runs the job unless it was cancelled; used by the queues.
    void perform()
    {
        if (!cancelled_) task_();
    }

private:
    std::atomic<bool> cancelled_{false};
    Task task_;
};
using WorkItemRef = std::shared_ptr<WorkItem>;

// Main queue. `mainAsync` always defers, also when called on the main thread,
// and runs jobs in the order they were posted.
void mainAsync(Task task);
WorkItemRef mainAfter(Duration delay, Task task);
// The main thread is the process's first thread unless another one adopted
// the role.
bool isMainThread();

// Marks the calling thread as the main thread. The application calls it once
// before its loop runs; tests that drive a loop of their own do the same.
void adoptMainThread();

// For the entry points that run on the main thread only (the bridge's
// operations, the window controller, the event channel's page side, the
// preference store's writes): in debug builds a call from another thread
// names the caller on standard error and aborts; release builds check nothing.
#ifdef NDEBUG
inline void assertMainThread(std::source_location = std::source_location::current()) {}
#else
void assertMainThread(std::source_location caller = std::source_location::current());
#endif

// Runs the default main context until `done` returns true or `timeout` passes.
// For tests and for the shutdown wait of the application; returns `done()`.
bool runMainUntil(const std::function<bool()>& done, Duration timeout);

// Names the calling thread after `label` as far as the system allows.
void nameThisThread(const std::string& label);

// A queue with its own worker threads, FIFO.
class Queue {
public:
    // `whenBusy` adds a worker whenever a job arrives while every worker is
    // busy, so no job waits behind jobs that block; a worker so added ends
    // once it has been idle for `keepIdle`.
    enum class Growth { fixed, whenBusy };

    // `workers` == 1 makes a serial queue.
    Queue(std::string label, unsigned workers, Growth growth = Growth::fixed,
          Duration keepIdle = std::chrono::seconds(10));
    ~Queue();  // finishes the jobs already posted, then joins (from a job of its own: does not wait)
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void async(Task task);
    // Posts `task` and blocks until it has run; everything posted before it
    // has run too on a serial queue. Must not be called from the queue itself.
    void sync(Task task);
    WorkItemRef after(Duration delay, Task task);

    const std::string& label() const;
    bool isCurrent() const;  // true on one of this queue's workers

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Shared queue for background work and retries that wait.
Queue& background();
// Shared pool for independent jobs that block for long (a streamed network
// reply, a wait between attempts): it grows, so none waits for a free worker.
Queue& longRunning();

}  // namespace pellora::dispatch
