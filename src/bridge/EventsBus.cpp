/*
 * Carries named events from native code into the page as script calls. Until the page reports
 * ready, scripts wait in a queue; the ready call empties it in order, and later events go straight
 * out. Both routes end in a task on the main thread, which looks up the web view and checks its
 * page just before running the script. The lock covers the ready flag and the queue, which
 * emitting and flushing share.
 */
#include "bridge/EventsBus.h"

#include "net/LocalOriginServer.h"
#include "platform/Dispatch.h"
#include "platform/WebView.h"
#include "services/SttEngine.h"
#include "support/Js.h"
#include "support/Text.h"

namespace pellora {

namespace {

// The first argument of "douyin_result" is the authorisation code: the log
// keeps only enough of it to tell two sign-ins apart.
std::string loggedArgument(std::string_view name, std::string_view a)
{
    // A code "abcdef" is logged as "ab…", while an empty one, as failures send, stays empty.
    if (name != "douyin_result" || a.empty()) return std::string(a);
    return std::string(a.substr(0, 2)) + "…";
}

}  // namespace

bool showsOwnPage(const WebView& view)
{
    // The origin must be followed by the path: "http://localhost:8443.evil/" is not ours.
    return view.documentURL().starts_with(LocalOriginServer::origin + "/");
}

std::string EventsBus::scriptCall(std::string_view name, std::string_view a, std::string_view b, std::string_view c)
{
    return "window.__PL_emit(" + Js::q(name) + "," + Js::q(a) + "," + Js::q(b) + "," + Js::q(c) + ")";
}

void EventsBus::emit(std::string_view name, std::string_view a, std::string_view b, std::string_view c)
{
    std::string script = scriptCall(name, a, b, c);
    std::unique_lock guard(lock_);
    if (pageReady_) {
        // The flag is read under the lock, but logging and pushing happen after its release.
        guard.unlock();
        SttEngine::appendSttLog("emit " + std::string(name) + " [" + loggedArgument(name, a) + "] → push");
        push(std::move(script));
        return;
    }
    pending_.push_back(std::move(script));
    size_t count = pending_.size();
    guard.unlock();
    SttEngine::appendSttLog("emit " + std::string(name) + " [" + loggedArgument(name, a) + "] → queue(pending=" +
                            std::to_string(count) + ")");
}

void EventsBus::markPageReady()
{
    std::unique_lock guard(lock_);
    bool first = !pageReady_;
    pageReady_ = true;
    // Taking the queue in the same locked step that sets the flag leaves no gap in which an event
    // could be queued after the flush and stay there.
    std::vector<std::string> taken = std::move(pending_);
    pending_.clear();
    guard.unlock();
    SttEngine::appendSttLog(std::string("pageReady first=") + (first ? "true" : "false") +
                            " flush=" + std::to_string(taken.size()));
    for (auto& script : taken) push(std::move(script));
}

void EventsBus::attach(const std::shared_ptr<WebView>& view)
{
    std::lock_guard guard(lock_);
    webView_ = view;
    SttEngine::appendSttLog("bridge attach");
}

void EventsBus::push(std::string script)
{
    // The weak reference keeps a waiting task from prolonging the bus's life. The bus must be
    // owned by a shared_ptr, or this reference is empty and the push is skipped.
    dispatch::mainAsync([weak = weak_from_this(), script = std::move(script)] {
        auto self = weak.lock();
        // Written on the main thread only, so read here without the lock.
        auto view = self ? self->webView_.lock() : nullptr;
        if (!view) {
            SttEngine::appendSttLog("push SKIP: webView 为空");
            return;
        }
        // Tested at delivery because the view may have navigated since the event was made. A
        // skipped script is dropped, not queued again.
        if (!showsOwnPage(*view)) {
            SttEngine::appendSttLog("push SKIP: 当前页面不是本应用的页面");
            return;
        }
        view->evaluate(script, [script](std::optional<std::string> error) {
            if (error)
                SttEngine::appendSttLog("push ERR: " + *error + " js=" + std::string(text::characterPrefix(script, 60)));
        });
    });
}

}  // namespace pellora
