/*
 * Hosts a page in a real web view and lets a test drive it synchronously from the main thread. The
 * constructor wires the message and load callbacks, attaches the event channel and then loads the
 * page. Callbacks arrive while the main loop runs, so each wait pumps that loop through runUntil
 * instead of blocking. Events are recorded in a page-side array, which waitForEvents reads back
 * through evaluate.
 */
#include "support/PageHarness.h"

#include "net/LocalOriginServer.h"
#include "channel/PageShim.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/WebView.h"
#include "platform/Window.h"

#include <stdexcept>

namespace pellora::test {

namespace {

void initializeOnce()
{
    // A function's static is initialised once per process, so later harnesses skip the toolkit
    // setup; the comma expression merely supplies a value to store.
    static bool done = (initializeToolkit(), true);
    (void)done;
}

}  // namespace

PageHarness::PageHarness(PageHarnessOptions options) : options_(std::move(options))
{
    initializeOnce();
    window_ = std::make_unique<Window>(WindowParams{"page harness", 430, 860, 380, 640});
    view_ = std::make_shared<WebView>(WebViewParams{
        .userScript = pageShimScript(options_.initialStateJSON, options_.pageSecret),
        .userScriptAllowList = {pageShimURLPattern},
        .messageHandlerName = "pl",
    });
    view_->onMessage = [this](const nlohmann::json& body) {
        if (options_.onMessage) return options_.onMessage(body);
        messages_.push_back(body);
        // The object check comes first because value() throws on any other JSON type. events_ is
        // assigned further down, before load() starts the page that posts messages.
        if (body.is_object() && body.value("op", "") == "pageReady") events_->markPageReady();
    };
    view_->onDidFinish = [this] { loaded_ = true; };
    window_->setContent(*view_);
    window_->show();
    events_ = options_.events ? options_.events : std::make_shared<EventsBus>();
    // Attaching and preparing must precede load(), or the page could post or expect something
    // before its native side is there.
    events_->attach(view_);
    if (options_.prepare) options_.prepare(view_);
    load();
}

PageHarness::~PageHarness()
{
    // Let evaluations and jobs still queued for this page run out first.
    dispatch::runMainUntil([] { return false; }, std::chrono::milliseconds(20));
}

void PageHarness::load()
{
    // Cleared before loading, since on a reload the true left by the previous page would end the
    // wait below at once.
    loaded_ = false;
    view_->loadHTML(R"(<!doctype html><meta charset="utf-8"><title>page</title><body><script>
window.__events = [];
window.__PL_emit = function (name, a, b, c) { window.__events.push([name, a, b, c]); };
)" + options_.pageScript + "\n</script>",
                    LocalOriginServer::startURL);
    if (!runUntil([this] { return loaded_; })) throw std::runtime_error("the harness page did not load");
}

void PageHarness::reload()
{
    load();
}

bool PageHarness::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return dispatch::runMainUntil(done, timeout);
}

nlohmann::json PageHarness::evaluate(const std::string& expression)
{
    bool finished = false;
    nlohmann::json result;
    view_->evaluateForValue(expression, [&](const std::optional<std::string>& error, const std::string& json) {
        finished = true;
        // Parsing without exceptions gives a discarded value for bad JSON. A script error or empty
        // answer leaves the result null, the same as a page value of null.
        if (!error && !json.empty()) result = nlohmann::json::parse(json, nullptr, false);
    });
    if (!runUntil([&] { return finished; })) throw std::runtime_error("evaluation did not finish");
    return result;
}

std::vector<PageEvent> PageHarness::waitForEvents(std::size_t count, std::chrono::milliseconds timeout)
{
    std::vector<PageEvent> events;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each round fetches the page's whole array again, so keeping the earlier copy would list
        // events twice. At the deadline the caller gets whatever was recorded, possibly fewer than
        // `count`.
        events.clear();
        for (const auto& event : evaluate("window.__events"))
            events.push_back({event[0], event[1], event[2], event[3]});
        if (events.size() >= count || std::chrono::steady_clock::now() >= deadline) return events;
        // The condition never holds, so this runs the main loop for about 10 ms; a plain sleep
        // would keep pending work from reaching the page.
        runUntil([] { return false; }, std::chrono::milliseconds(10));
    }
}

}  // namespace pellora::test
