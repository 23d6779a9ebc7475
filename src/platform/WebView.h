#pragma once
// The web view that shows the front end, with the hooks the bridge needs: a
// user script at document start, a script message handler and evaluation.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora {

struct WebViewParams {
    // Injected into the main frame at document start, for documents whose URL
    // matches one of the patterns (WebKit's "scheme://host/path*" patterns;
    // empty: every document).
    std::string userScript;
    std::vector<std::string> userScriptAllowList;
    // Name under which the page posts messages (window.webkit.messageHandlers.<name>).
    std::string messageHandlerName;
    bool inspectable = true;
};

class WebView {
public:
    explicit WebView(const WebViewParams& params);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Loads `url`, bypassing cached data; a load still running after `timeout` is stopped.
    void load(const std::string& url, std::chrono::seconds timeout);

    // Evaluates a script in the main frame; `done` gets the error text, if any.
    void evaluate(const std::string& script, std::function<void(std::optional<std::string> error)> done = {});

    // The URL of the document now shown in the main frame: the one of the
    // last committed load, so a navigation still in progress does not count.
    // Empty before the first load.
    std::string documentURL() const;

    void focus();
    void* nativeHandle() const;

    // Hooks, called on the main thread. Unset hooks keep the web view's defaults.
    std::function<void(const nlohmann::json& body)> onMessage;
    std::function<void()> onDidFinish;  // a main-frame load finished
    // The page called alert(); call `done` once the user has seen it.
    std::function<void(const std::string& message, std::function<void()> done)> onScriptAlert;
    // A link or script asked for a new window; no window is created.
    std::function<void(const std::string& url)> onNewWindowRequest;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellora
