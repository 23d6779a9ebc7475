#include "support/XDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellora::test {

namespace {

Display* asDisplay(void* display)
{
    return static_cast<Display*>(display);
}

std::optional<unsigned long> cardinalProperty(Display* display, Window window, const char* name)
{
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && count == 1)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
}

std::string utf8Property(Display* display, Window window, const char* name)
{
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &remaining,
                           &data) == Success &&
        data)
        value.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return value;
}

KeyCode keyCode(Display* display, const std::string& name)
{
    KeySym symbol = XStringToKeysym(name.c_str());
    if (symbol == NoSymbol) throw std::invalid_argument("unknown key " + name);
    return XKeysymToKeycode(display, symbol);
}

template <typename Predicate>
bool poll(std::chrono::milliseconds timeout, Predicate done)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr))
{
    if (!display_) throw std::runtime_error("no X display (run the tests under xvfb-run)");
    // Windows come and go while we look at them: a window gone between listing
    // it and reading it is an error Xlib would otherwise end the process for.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XDisplay::~XDisplay()
{
    XCloseDisplay(asDisplay(display_));
}

std::vector<XWindow> XDisplay::windowsOf(pid_t pid)
{
    Display* display = asDisplay(display_);
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<XWindow> found;
    XSync(display, False);
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        auto owner = cardinalProperty(display, children[i], "_NET_WM_PID");
        if (!owner || static_cast<pid_t>(*owner) != pid) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        found.push_back({children[i], utf8Property(display, children[i], "_NET_WM_NAME"),
                         attributes.map_state == IsViewable, attributes.width, attributes.height});
    }
    if (children) XFree(children);
    return found;
}

std::optional<XWindow> XDisplay::waitForWindow(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    std::optional<XWindow> match;
    poll(timeout, [&] {
        for (auto& window : windowsOf(pid))
            if (window.viewable && window.title == title) match = window;
        return match.has_value();
    });
    return match;
}

bool XDisplay::waitUntilHidden(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    return poll(timeout, [&] {
        for (auto& window : windowsOf(pid))
            if (window.viewable && window.title == title) return false;
        return true;
    });
}

void XDisplay::close(const XWindow& window)
{
    Display* display = asDisplay(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window.id, False, NoEventMask, &event);
    XFlush(display);
}

void XDisplay::resize(const XWindow& window, int width, int height)
{
    Display* display = asDisplay(display_);
    XResizeWindow(display, window.id, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
}

void XDisplay::click(const XWindow& window, int x, int y)
{
    pressButton(window, x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a press as short as a person's
    releaseButton();
}

void XDisplay::moveTo(const XWindow& window, int x, int y)
{
    Display* display = asDisplay(display_);
    int rootX = 0, rootY = 0;
    Window child;
    XTranslateCoordinates(display, window.id, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), rootX, rootY, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void XDisplay::pressButton(const XWindow& window, int x, int y)
{
    moveTo(window, x, y);
    Display* display = asDisplay(display_);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
}

void XDisplay::releaseButton()
{
    Display* display = asDisplay(display_);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void XDisplay::scroll(const XWindow& window, int x, int y, int steps)
{
    moveTo(window, x, y);
    Display* display = asDisplay(display_);
    const unsigned int button = steps > 0 ? 5 : 4;
    for (int i = 0; i < std::abs(steps); ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

void XDisplay::pressKey(const std::string& name)
{
    Display* display = asDisplay(display_);
    XTestFakeKeyEvent(display, keyCode(display, name), True, CurrentTime);
    XSync(display, False);
}

void XDisplay::releaseKey(const std::string& name)
{
    Display* display = asDisplay(display_);
    XTestFakeKeyEvent(display, keyCode(display, name), False, CurrentTime);
    XSync(display, False);
}

void XDisplay::focus(const XWindow& window)
{
    Display* display = asDisplay(display_);
    XRaiseWindow(display, window.id);
    XSetInputFocus(display, window.id, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void XDisplay::typeKeys(const XWindow& window, const std::string& combination)
{
    focus(window);
    Display* display = asDisplay(display_);

    std::vector<KeyCode> codes;
    std::istringstream parts(combination);
    for (std::string part; std::getline(parts, part, '+');) {
        codes.push_back(keyCode(display, part == "ctrl" ? "Control_L" : part == "shift" ? "Shift_L" : part));
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
}

void XDisplay::typeText(const XWindow& window, const std::string& text)
{
    focus(window);
    Display* display = asDisplay(display_);
    for (char c : text) {
        const std::string name = c == '\n' ? "Return"
                                 : c == ' ' ? "space"
                                 : c == '-' ? "minus"
                                 : c == '.' ? "period"
                                            : std::string(1, c);
        const KeyCode code = keyCode(display, name);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

}  // namespace pellora::test
