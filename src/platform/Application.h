#pragma once
// The application object: one per process, running the event loop on the main
// thread. It stands where the desktop's application object would: launch,
// reopen, the main menu, and every way of quitting funnelled into one call.

#include "platform/Result.h"

#include <optional>
#include <string>
#include <vector>

namespace pellora {

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Once, when the event loop is up.
    virtual void applicationDidFinishLaunching() = 0;
    // Once, for the first quit request of any kind; the application ends when it returns.
    virtual void applicationWillTerminate() = 0;
    // The application was launched again while running: handed over through
    // the session bus, or asked by a start that found the instance lock taken.
    virtual void applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
};

// What a menu entry does; the edit commands go to the focused web view.
// `microphoneAccess` is a check item showing whether the microphone may be
// used (MicrophonePermission); choosing it changes the answer.
enum class MenuAction { about, hide, terminate, undo, redo, cut, copy, paste, selectAll, microphoneAccess };

struct MenuItem {
    std::string title;
    std::optional<MenuAction> action;  // none: a separator
    std::string keyEquivalent;         // "q" is Ctrl+Q; an upper-case letter adds Shift
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

// Starts the toolkit without an application object, for programs that show a
// web view of their own (tests, benchmarks). Marks the caller as the main thread.
void initializeToolkit();

// Connects the toolkit to the display, before `Application::run`. The error's
// message is the display that was asked for ($DISPLAY), empty when none was.
Result<void> openDisplay();

class Application {
public:
    static Application& shared();

    void setDelegate(ApplicationDelegate* delegate);
    void setMainMenu(const std::vector<Menu>& menus);

    // Runs the event loop until the application terminates; returns the exit
    // status given to `terminate`.
    int run();

    // Asks the application to quit: the delegate's quit sequence runs once, on
    // the main thread, then the loop ends. Safe to call repeatedly; the exit
    // status is 0 unless any request gave another.
    void terminate(int exitStatus = 0);

    // Brings the application's windows to the front.
    void activate();

private:
    Application() = default;
};

}  // namespace pellora
