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
    Call call{scriptCall(name, a, b, c)};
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

namespace {

std::string statePatchCall(std::string_view patchJSON)
{
    return "window.__PL_macSet(" + Js::q(patchJSON) + ");";
}

}  // namespace

void EventsBus::pushStatePatch(std::string_view patchJSON)
{
    push({statePatchCall(patchJSON), false});
}

void EventsBus::pushStatePatch(std::string slot, std::function<std::string()> make)
{
    push({{}, false, std::move(slot), std::move(make)});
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
        if (call.make) {
            auto lastPatch = std::find_if(outbox_.rbegin(), outbox_.rend(), [](const Call& waiting) { return !waiting.isEvent; });
            if (lastPatch != outbox_.rend() && lastPatch->make && lastPatch->slot == call.slot) {
                lastPatch->make = std::move(call.make);  // its delivery is scheduled already
                return;
            }
        }
        outbox_.push_back(std::move(call));
        if (deliveryScheduled_) return;
        deliveryScheduled_ = true;
    }
    dispatch::mainAsync([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
    });
}

namespace {

// One script that runs `calls` in order, each in a guarded call of its own,
// and answers with the positions and descriptions of those that threw. The
// description itself must not throw: a page may throw anything, even an
// object without a prototype, which String() refuses.
std::string guardedBatch(const std::vector<std::string_view>& calls)
{
    std::string script =
        "(function(){var f=[];function d(e){try{return String(e)}catch(x){"
        "try{return Object.prototype.toString.call(e)}catch(y){return 'exception'}}}";
    for (size_t i = 0; i < calls.size(); ++i)
        script.append("try{").append(calls[i]).append("}catch(e){f[f.length]=[" + std::to_string(i) + ",d(e)]}");
    script += "return f})()";
    return script;
}

}  // namespace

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
        for (const auto& call : calls)
            if (call.isEvent) diagnostic_log::appendStt(skipped);
        return;
    }
    for (auto& call : calls) {
        if (!call.make) continue;
        std::string patch = call.make();
        if (!patch.empty()) call.script = statePatchCall(patch);
    }
    std::erase_if(calls, [](const Call& call) { return call.script.empty(); });
    if (calls.empty()) return;
    auto report = [](const std::string& description, const std::string& script) {
        diagnostic_log::appendStt("push ERR: " + description + " js=" + std::string(text::characterPrefix(script, 60)));
    };
    if (calls.size() == 1) {
        if (!calls[0].isEvent) return view->evaluate(calls[0].script);
        const std::string& script = calls[0].script;
        view->evaluate(script, [report, script](const std::string& error) { report(error, script); });
        return;
    }
    // Calls that piled up go to the page in one evaluation, in order: a round
    // trip into the page costs far more than a call does.
    constexpr size_t callsPerEvaluation = 256;
    auto shared = std::make_shared<const std::vector<Call>>(std::move(calls));
    for (size_t first = 0; first < shared->size(); first += callsPerEvaluation) {
        const size_t end = std::min(shared->size(), first + callsPerEvaluation);
        std::vector<std::string_view> scripts;
        for (size_t i = first; i < end; ++i) scripts.push_back((*shared)[i].script);
        view->evaluateForValue(guardedBatch(scripts), [report, shared, first, end](const std::optional<std::string>& error,
                                                                                  const std::string& failedJSON) {
            auto reportEvent = [&](size_t index, const std::string& description) {
                if (index < end && (*shared)[index].isEvent) report(description, (*shared)[index].script);
            };
            if (error) {
                // The evaluation as a whole did not run: neither did any call in it.
                for (size_t i = first; i < end; ++i) reportEvent(i, *error);
                return;
            }
            auto failed = nlohmann::json::parse(failedJSON, nullptr, false);
            if (!failed.is_array()) return;
            for (const auto& entry : failed) {
                if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() || !entry[1].is_string()) continue;
                reportEvent(first + entry[0].get<size_t>(), entry[1].get<std::string>());
            }
        });
    }
}

}  // namespace pellora
