#pragma once
// The one channel for events from the native side into the page. Any thread
// may emit; every event becomes one call of the page's event function,
// evaluated on the main thread. Until the page reports ready, events wait in
// order. State patches take the same path, so the page sees patches and
// events in the order they were made.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

class WebView;

class EventsBus : public std::enable_shared_from_this<EventsBus> {
public:
    // Any thread. An argument an event does not use is the empty string.
    void emit(std::string_view name, std::string_view a, std::string_view b, std::string_view c);

    // Main thread: the page has assigned its event function.
    void markPageReady();

    // Any thread: a state patch (JSON text of an object) for the page's
    // window.__PL_macSet, behind everything pushed before it. Patches do not
    // wait for the page to be ready, and one that cannot run is dropped
    // without a log line.
    void pushStatePatch(std::string_view patchJSON);
    // Any thread: a state patch that carries one key, `slot`, whole, made by
    // `make` on the main thread as it goes into the page (an empty text: none
    // goes). While the last patch still waiting is one of the same slot, a
    // new one adds nothing: that one brings the newest state when it goes.
    // So a flood of changes costs one patch per delivery, and the page never
    // works through states already gone. Events pushed after the waiting
    // patch read the state it brings, newer than when they were pushed.
    void pushStatePatch(std::string slot, std::function<std::string()> make);

    // Main thread, once: where events are evaluated. Kept weakly.
    void attach(const std::shared_ptr<WebView>& view);

    // The event wire format: window.__PL_emit("name","a","b","c")
    static std::string scriptCall(std::string_view name, std::string_view a, std::string_view b, std::string_view c);

private:
    // A script call on its way into the page. Only events are logged when
    // they are skipped or fail.
    struct Call {
        std::string script;
        bool isEvent = true;
        // A patch made as it goes into the page, and the key it carries.
        std::string slot{};
        std::function<std::string()> make{};
    };
    void push(Call call);
    void deliver();

    std::mutex lock_;  // guards the fields below
    std::weak_ptr<WebView> webView_;
    bool pageReady_ = false;
    std::vector<Call> pending_;  // waiting for the page to be ready
    std::vector<Call> outbox_;   // pushed, waiting for the main queue
    bool deliveryScheduled_ = false;
};

// Whether the document a web view shows is the application's own page, the
// only one the bridge serves.
bool showsOwnPage(const WebView& view);

}  // namespace pellora
