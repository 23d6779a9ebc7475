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
    // What the view shows where the page has drawn nothing yet, as a CSS
    // colour ("#f5f7fb"); empty: WebKit's own white.
    std::string backgroundColor;
};

class WebView {
public:
    explicit WebView(const WebViewParams& params);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Loads `url`, bypassing cached data; a load still running after `timeout` is stopped.
    void load(const std::string& url, std::chrono::seconds timeout);

    // Shows `html` as if it had been loaded from `baseURL`.
    void loadHTML(const std::string& html, const std::string& baseURL);

    // Evaluates a script in the main frame; `failed` gets the error text when
    // it throws or cannot run.
    using EvaluationFailed = std::function<void(const std::string& error)>;
    void evaluate(const std::string& script, EvaluationFailed failed = {});

    // The same, for the script's value: `done` gets the error text, if any,
    // and the value as JSON text (empty when it has none).
    using EvaluationDone = std::function<void(const std::optional<std::string>& error, const std::string& valueJSON)>;
    void evaluateForValue(const std::string& script, EvaluationDone done);

    // The URL of the document now shown in the main frame: the one of the
    // last committed load, so a navigation still in progress does not count.
    // Empty before the first load.
    const std::string& documentURL() const;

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
