#pragma once
// A real web view in the test process showing a small page as the
// application's own origin, with the page shim injected, for tests of
// everything the page sees: events, state patches, operations.
//
//   PageHarness page;                      // the shim's page reports ready
//   events->attach(page.view());           // or hand page.view() to a bridge
//   events->emit("llm_done", "r1", "hi", "");
//   auto got = page.waitForEvents(1);      // {"llm_done","r1","hi",""}
//
// Needs an X display (the tests run under tests/support/with-display.sh).

#include "channel/EventsBus.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace pellora {
class WebView;
class Window;
}

namespace pellora::test {

struct PageEvent {
    std::string name, a, b, c;
    bool operator==(const PageEvent&) const = default;
};

// How a failed expectation shows an event.
inline void PrintTo(const PageEvent& event, std::ostream* out)
{
    *out << event.name << "(\"" << event.a << "\", \"" << event.b << "\", \"" << event.c << "\")";
}

struct PageHarnessOptions {
    std::string initialStateJSON = "{}";
    std::string pageSecret;  // what the shim sends with each message
    std::string pageScript;  // runs in the page after its event recorder is installed
    // Messages the page posts to the native side ("op" and "args"); unset: a
    // "pageReady" message marks `events` ready, others are kept for `messages()`.
    std::function<void(const nlohmann::json&)> onMessage;
    // The event channel to attach (a new one when unset).
    std::shared_ptr<EventsBus> events;
    // Runs with the new web view before the page loads (to attach a bridge, say).
    std::function<void(const std::shared_ptr<WebView>&)> prepare;
};

class PageHarness {
public:
    explicit PageHarness(PageHarnessOptions options = {});
    ~PageHarness();

    const std::shared_ptr<WebView>& view() const { return view_; }
    // An event channel attached to this page (ready once the page said so).
    const std::shared_ptr<EventsBus>& events() const { return events_; }

    // Runs the main loop until the page has recorded `count` events (or the
    // time-out passes) and returns what it recorded, in order.
    std::vector<PageEvent> waitForEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Evaluates `expression` in the page and returns its value as JSON.
    nlohmann::json evaluate(const std::string& expression);
    // The messages the page posted, in order (when no onMessage was given).
    const std::vector<nlohmann::json>& messages() const { return messages_; }
    // Runs the main loop until `done` or the time-out; returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reloads the page (the shim runs again with the same initial state).
    void reload();

private:
    void load();

    PageHarnessOptions options_;
    std::unique_ptr<Window> window_;
    std::shared_ptr<WebView> view_;
    std::shared_ptr<EventsBus> events_;
    std::vector<nlohmann::json> messages_;
    bool loaded_ = false;
};

}  // namespace pellora::test
