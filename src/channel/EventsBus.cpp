#include "channel/EventsBus.h"

#include "support/LocalOrigin.h"
#include "platform/Dispatch.h"
#include "platform/WebView.h"
#include "channel/Js.h"
#include "support/DiagnosticLog.h"
#include "support/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pellora {

namespace {

// The first argument of "douyin_result" is the authorisation code: the log
// keeps only enough of it to tell two sign-ins apart.
std::string loggedArgument(std::string_view name, std::string_view a)
{
    if (name != "douyin_result" || a.empty()) return std::string(a);
    return std::string(a.substr(0, 2)) + "…";
}

}  // namespace

bool showsOwnPage(const WebView& view)
{
    // The origin must be followed by the path: "http://localhost:8443.evil/" is not ours.
    return view.documentURL().starts_with(local_origin::origin + "/");
}

std::string EventsBus::scriptCall(std::string_view name, std::string_view a, std::string_view b, std::string_view c)
{
    return "window.__PL_emit(" + Js::q(name) + "," + Js::q(a) + "," + Js::q(b) + "," + Js::q(c) + ")";
}

void EventsBus::emit(std::string_view name, std::string_view a, std::string_view b, std::string_view c)
{
    auto call = std::make_shared<const std::string>(scriptCall(name, a, b, c));
    std::unique_lock guard(lock_);
    if (pageReady_) {
        guard.unlock();
        diagnostic_log::appendStt("emit " + std::string(name) + " [" + loggedArgument(name, a) + "] → push");
        push(std::move(call));
        return;
    }
    pending_.push_back(std::move(call));
    size_t count = pending_.size();
    guard.unlock();
    diagnostic_log::appendStt("emit " + std::string(name) + " [" + loggedArgument(name, a) + "] → queue(pending=" +
                            std::to_string(count) + ")");
}

void EventsBus::markPageReady()
{
    dispatch::assertMainThread();
    std::unique_lock guard(lock_);
    bool first = !pageReady_;
    pageReady_ = true;
    std::vector<Call> taken = std::move(pending_);
    pending_.clear();
    guard.unlock();
    diagnostic_log::appendStt(std::string("pageReady first=") + (first ? "true" : "false") +
                            " flush=" + std::to_string(taken.size()));
    for (auto& call : taken) push(std::move(call));
}

void EventsBus::attach(const std::shared_ptr<WebView>& view)
{
    dispatch::assertMainThread();
    std::lock_guard guard(lock_);
    webView_ = view;
    diagnostic_log::appendStt("bridge attach");
}

void EventsBus::push(Call call)
{
    {
        std::lock_guard guard(lock_);
        outbox_.push_back(std::move(call));
        if (deliveryScheduled_) return;
        deliveryScheduled_ = true;
    }
    dispatch::mainAsync([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
    });
}

void EventsBus::deliver()
{
    std::vector<Call> calls;
    {
        std::lock_guard guard(lock_);
        calls.swap(outbox_);
        deliveryScheduled_ = false;
    }
    // Written on the main thread only, so read here without the lock.
    auto view = webView_.lock();
    const char* skipped = !view ? "push SKIP: webView 为空" : !showsOwnPage(*view) ? "push SKIP: 当前页面不是本应用的页面" : nullptr;
    if (skipped) {
        for (size_t i = 0; i < calls.size(); ++i) diagnostic_log::appendStt(skipped);
        return;
    }
    auto report = [](const std::string& description, const Call& call) {
        diagnostic_log::appendStt("push ERR: " + description + " js=" + std::string(text::characterPrefix(*call, 60)));
    };
    if (calls.size() == 1) {
        view->evaluate(*calls[0], [report, call = calls[0]](const std::string& error) { report(error, call); });
        return;
    }
    // Calls that piled up go to the page in one evaluation, in order, each
    // guarded on its own: one that throws stops no other and is still reported.
    // A round trip into the page costs far more than a call does.
    constexpr size_t callsPerEvaluation = 256;
    for (size_t first = 0; first < calls.size(); first += callsPerEvaluation) {
        std::vector<Call> batch(calls.begin() + first, calls.begin() + std::min(calls.size(), first + callsPerEvaluation));
        std::string script = "(function(){var failed=[];";
        for (size_t i = 0; i < batch.size(); ++i)
            script += "try{" + *batch[i] + "}catch(e){failed.push([" + std::to_string(i) + ",String(e)])}";
        script += "return failed})()";
        view->evaluateForValue(script, [report, batch = std::move(batch)](const std::optional<std::string>& error,
                                                                          const std::string& failedJSON) {
            if (error) {
                for (const auto& call : batch) report(*error, call);
                return;
            }
            auto failed = nlohmann::json::parse(failedJSON, nullptr, false);
            if (!failed.is_array()) return;
            for (const auto& entry : failed) {
                size_t index = entry[0].get<size_t>();
                if (index < batch.size()) report(entry[1].get<std::string>(), batch[index]);
            }
        });
    }
}

}  // namespace pellora
