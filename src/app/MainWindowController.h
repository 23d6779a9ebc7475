#pragma once
// Owns the window, the web view that shows the front end, the loopback origin
// that serves it, and every native service, for the life of the process.

#include <memory>
#include <string>

namespace pellora {

class LocalOriginServer;
class WebView;
class Window;

class MainWindowController : public std::enable_shared_from_this<MainWindowController> {
public:
    MainWindowController();
    ~MainWindowController();

    void setupWebView();
    void startServer();
    void showWindow();

    Window& window() { return *window_; }

private:
    void showFatal(const std::string& text);
    void requestExit();
    static std::string loadMockKey();

    std::unique_ptr<Window> window_;
    std::unique_ptr<WebView> webView_;
    std::shared_ptr<LocalOriginServer> server_;
};

}  // namespace pellora
