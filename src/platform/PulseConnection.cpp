/*
 * Opens a PulseAudio context on its own loop thread and lets other threads wait for what happens
 * there. Opening starts the loop, then sleeps under the lock until the context is ready, has
 * failed or the time is up. State changes and deadlines arrive on the loop thread and wake the
 * sleeper through the loop's signal. A single reusable timer shares that thread and the same lock.
 */
#include "platform/PulseConnection.h"

#include <string>

namespace pellora::pulse {

namespace {

pa_usec_t toUsec(std::chrono::microseconds delay)
{
    // A negative delay becomes 0, since the unsigned type would turn it into an enormous wait.
    return delay.count() > 0 ? static_cast<pa_usec_t>(delay.count()) : 0;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const char* name, std::chrono::milliseconds timeout)
{
    // Owned from the start, so each early return below runs the destructor, which copes with a
    // loop or context that was never made.
    std::unique_ptr<Connection> connection(new Connection);
    auto& c = *connection;
    c.loop_ = pa_threaded_mainloop_new();
    if (!c.loop_) return Error{0, "sound server: cannot create the main loop"};
    c.context_ = pa_context_new(pa_threaded_mainloop_get_api(c.loop_), name);
    if (!c.context_) return Error{0, "sound server: cannot create a context"};
    pa_context_set_state_callback(c.context_, &Connection::onState, &c);

    // Never start a server of our own: without one the caller reports it and
    // goes on silently, as on a desktop whose sound server has stopped.
    if (pa_context_connect(c.context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return c.lastError("sound server: cannot connect");
    if (pa_threaded_mainloop_start(c.loop_) < 0) return Error{0, "sound server: cannot start the main loop"};

    Lock lock(c);
    // Failure also counts as settled, so a refused connection ends the wait before the timeout.
    auto settled = [&c] {
        auto state = pa_context_get_state(c.context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!c.waitUntil(settled, timeout)) return Error{0, "sound server: no answer"};
    if (!c.isReady()) return c.lastError("sound server: cannot connect");
    return connection;
}

Connection::~Connection()
{
    if (loop_) {
        {
            // The inner block releases the lock before the loop is stopped: stopping joins the
            // thread, which could not finish while we held the lock.
            Lock lock(*this);
            cancelTimer();
            if (context_) {
                // Removed first, so that our own disconnect is not taken for a lost server.
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
            }
        }
        pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
}

bool Connection::isReady() const
{
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Connection::inLoopThread() const
{
    return pa_threaded_mainloop_in_thread(loop_) != 0;
}

void Connection::onState(pa_context* context, void* self)
{
    auto& c = *static_cast<Connection*>(self);
    // The flag lets the handler run once at most, even if further failure states follow.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && !c.lost_) {
        c.lost_ = true;
        if (c.onLost_) c.onLost_();
    }
    c.signal();
}

bool Connection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // Lives on this stack frame, so the event pointing at it must be freed before returning.
    struct Deadline {
        Connection* connection;
        bool passed = false;
    } deadline{this};
    auto* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + toUsec(timeout),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* d = static_cast<Deadline*>(data);
            d->passed = true;
            d->connection->signal();
        },
        &deadline);
    // Waiting gives up the lock while asleep. Any signal wakes it, whatever its cause, hence the
    // fresh check of all three conditions each time round.
    while (!done() && !deadline.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
        pa_threaded_mainloop_wait(loop_);
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
}

void Connection::setTimer(std::chrono::microseconds delay, std::function<void()> fire)
{
    onTimer_ = std::move(fire);
    auto when = pa_rtclock_now() + toUsec(delay);
    // A pending event is moved to the new time, so there is one timer at most.
    if (timer_)
        pa_context_rttime_restart(context_, timer_, when);
    else
        timer_ = pa_context_rttime_new(context_, when, &Connection::onTimer, this);
}

void Connection::cancelTimer()
{
    if (timer_) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    timer_ = nullptr;
    onTimer_ = nullptr;
}

void Connection::onTimer(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self)
{
    auto& c = *static_cast<Connection*>(self);
    // A fired event stays allocated and would fire again only when restarted.
    api->time_free(event);
    // Both members are cleared before the call, so `fire` may itself set a new timer without
    // touching the freed event.
    c.timer_ = nullptr;
    auto fire = std::move(c.onTimer_);
    c.onTimer_ = nullptr;
    if (fire) fire();
}

Error Connection::lastError(const char* what) const
{
    int code = context_ ? pa_context_errno(context_) : 0;
    return Error{code, std::string(what) + ": " + pa_strerror(code)};
}

}  // namespace pellora::pulse
