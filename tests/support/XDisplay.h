#pragma once
// Looks at and drives the windows of a process on the test's X display, as a
// person at the screen would: find a window by title, read its size, close it,
// type keys into it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

struct XWindow {
    unsigned long id = 0;
    std::string title;
    bool viewable = false;
    int width = 0, height = 0;
    int minimumWidth = 0, minimumHeight = 0;  // as the window asks of a window manager; 0: none
    std::string instanceName, className;      // WM_CLASS, by which docks find its launcher
};

class XDisplay {
public:
    XDisplay();  // the display named by $DISPLAY; throws when there is none
    explicit XDisplay(const std::string& name);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Top-level windows that `pid` owns, viewable or not.
    std::vector<XWindow> windowsOf(pid_t pid);
    // Waits for a window of `pid` titled `title` that is viewable.
    std::optional<XWindow> waitForWindow(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);
    // Waits until `pid` has no viewable window titled `title`.
    bool waitUntilHidden(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);
    // Waits until the keyboard goes to the window (or to a window inside it):
    // a key pressed or released from then on reaches it.
    bool waitForKeyboard(const XWindow& window, std::chrono::milliseconds timeout);

    // How many pixels of each colour (0xRRGGBB) the rectangle at `x, y` of
    // the window shows now, as the screen has them. Raises the window first;
    // a part that another window covered shows once the window has redrawn it.
    std::map<std::uint32_t, std::size_t> colours(const XWindow& window, int x, int y, int width, int height);

    // Asks the window to close, as the title bar's close button does.
    void close(const XWindow& window);
    // Asks for a new size of the window, as dragging its corner does; the
    // window may then settle on another size it prefers.
    void resize(const XWindow& window, int width, int height);
    // Clicks the first mouse button at `x, y` within the window.
    void click(const XWindow& window, int x, int y);
    // Moves the pointer to `x, y` within the window and holds the first
    // button down until `releaseButton`.
    void pressButton(const XWindow& window, int x, int y);
    void releaseButton();
    // Turns the mouse wheel at `x, y` within the window by `steps` notches:
    // down (towards the end of a page) when positive, up when negative.
    void scroll(const XWindow& window, int x, int y, int steps);
    // Focuses the window and types a key combination such as "ctrl+q" or "Return".
    void typeKeys(const XWindow& window, const std::string& combination);
    // Holds a key (by its X name, "space", "Return"...) down until `releaseKey`,
    // without moving the focus.
    void pressKey(const std::string& name);
    void releaseKey(const std::string& name);
    // Focuses the window once and types `text` (lower-case letters, digits,
    // spaces, '-' and '.', and any other character as an input method would
    // enter it) key by key, as a person does; "\n" presses Return.
    void typeText(const XWindow& window, const std::string& text);

    // Raises the window and gives it the keyboard, as a click on its title
    // bar does, without a key or a click reaching its content.
    void focus(const XWindow& window);

private:
    // Moves the pointer to `x, y` within the window.
    void moveTo(const XWindow& window, int x, int y);
    // Types one character that has no key on the keyboard map.
    void typeCharacter(char32_t character);

    void* display_ = nullptr;
};

}  // namespace pellora::test
