#pragma once
// One connection to the PulseAudio server (which also serves PipeWire
// desktops): a threaded main loop with its context. Shared by the audio
// player and the audio capture; not part of the platform's public surface.
//
// Every call on the context or its streams is made with the loop locked
// (`Lock`), and every library callback runs on the loop's own thread with the
// lock held.

#include "platform/Result.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>

namespace pellora::pulse {

class Connection {
public:
    // Connects without spawning a server: with none running, or one that does
    // not answer within `timeout`, an error comes back at once. `name` is the
    // application name the server shows.
    static Result<std::unique_ptr<Connection>> open(const char* name, std::chrono::milliseconds timeout);
    // Disconnects and joins the loop's thread: no callback runs afterwards.
    // Must not be called on that thread.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool isReady() const;  // with the lock held
    bool inLoopThread() const;

    // Runs on the loop thread, lock held, once the server has gone away.
    void setLostHandler(std::function<void()> handler) { onLost_ = std::move(handler); }

    // Waits, lock held, until `done` holds, the connection fails or `timeout`
    // passes; returns `done()`. Whatever `done` watches must call `signal()`
    // when it changes (stream and operation callbacks do).
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // Calls `fire` on the loop thread after `delay`; replaces an earlier one.
    void setTimer(std::chrono::microseconds delay, std::function<void()> fire);
    void cancelTimer();

    // The library's text for the context's last error, after `what`.
    Error lastError(const char* what) const;

    class Lock {
    public:
        explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    Connection() = default;
    static void onState(pa_context* context, void* self);
    static void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_time_event* timer_ = nullptr;
    std::function<void()> onTimer_;
    std::function<void()> onLost_;
    bool lost_ = false;
};

// Drops an operation the caller does not wait for.
inline void forget(pa_operation* operation)
{
    if (operation) pa_operation_unref(operation);
}

}  // namespace pellora::pulse
