#pragma once
// The main window. Closing it hides it; the application keeps running.

#include <functional>
#include <memory>
#include <string>

namespace pellora {

class WebView;

struct WindowParams {
    std::string title;
    // Content sizes, each made smaller where the screen cannot hold the window.
    int width = 0, height = 0;
    int minimumWidth = 0, minimumHeight = 0;
    // What the content area shows before its content draws, as a CSS colour;
    // empty: the theme's.
    std::string backgroundColor;
};

class Window {
public:
    explicit Window(const WindowParams& params);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The web view fills the content area and follows its size.
    void setContent(WebView& view);
    void center();
    void show();
    void makeKeyAndOrderFront();
    bool isVisible() const;
    void* nativeHandle() const;  // for the platform's own dialogs

    // Main thread; after the window was hidden, by its close button or by the menu.
    std::function<void()> onHidden;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellora
