/*
 * Finds an application's windows on an X display and works them as a user would, with pointer,
 * wheel and keyboard events made through the XTest extension. Windows are found by process id and
 * title, and the XWindow returned is a snapshot whose id the other methods act on. Events go to
 * the server's pointer and focus, not to a window, so the methods first move the pointer or set
 * the focus. The constructor silences X errors for the whole process, which leaves failed calls to
 * show in their return values.
 */
#include "support/XDisplay.h"

#include "support/Poll.h"
#include "support/Utf8.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

// Xlib hands over 32-bit items as longs, even where a long has 64 bits, hence the cast. A property
// that is missing or of another type comes back with no items and gives nullopt.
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
    // The length is in 32-bit units, so at most 16384 bytes are read; a missing property gives an
    // empty string.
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

// The code points of UTF-8 `text`, which the tests write themselves.
std::vector<char32_t> codePoints(const std::string& text)
{
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        // Malformed bytes become U+FFFD, and the index moves on by the length reported for the
        // sequence.
        const auto sequence = utf8::sequenceAt(text, i);
        points.push_back(sequence.wellFormed ? sequence.codePoint : U'\uFFFD');
        i += sequence.length;
    }
    return points;
}

// A key code that the keyboard map leaves empty, to lend to characters
// without a key of their own.
KeyCode spareKeyCode(Display* display)
{
    int first = 0, last = 0, perCode = 0;
    XDisplayKeycodes(display, &first, &last);
    // The map has `perCode` symbols for each code, row after row: with `first` 8 and `perCode` 7,
    // code 10 has entries 14 to 20. A code is spare only if its whole row is empty.
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perCode);
    // Zero can stand for "none yet", as X key codes start at 8.
    KeyCode spare = 0;
    for (int code = last; code >= first && !spare; --code) {
        bool empty = true;
        for (int k = 0; k < perCode; ++k) empty = empty && map[(code - first) * perCode + k] == NoSymbol;
        if (empty) spare = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (!spare) throw std::runtime_error("no spare key code for typing text");
    return spare;
}

}  // namespace

XDisplay::XDisplay() : XDisplay(std::string()) {}

// An empty name becomes a null pointer, for which Xlib takes the display from the DISPLAY
// variable.
XDisplay::XDisplay(const std::string& name) : display_(XOpenDisplay(name.empty() ? nullptr : name.c_str()))
{
    if (!display_) throw std::runtime_error("no X display " + name + " (run the tests under tests/support/with-display.sh)");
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
    // Waits until the server has handled all earlier requests, so the list reflects them.
    XSync(display, False);
    // Gives the root's direct children only, from the bottom of the stack to the top; windows
    // nested deeper are not looked at.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        auto owner = cardinalProperty(display, children[i], "_NET_WM_PID");
        // Without the property there is no telling whose window it is, so it is left out.
        if (!owner || static_cast<pid_t>(*owner) != pid) continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        XWindow window{children[i], utf8Property(display, children[i], "_NET_WM_NAME"),
                       attributes.map_state == IsViewable, attributes.width, attributes.height};
        XSizeHints hints{};
        long supplied = 0;
        // The minimum fields mean something only when the PMinSize flag is set; otherwise the
        // window keeps its initial values.
        if (XGetWMNormalHints(display, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
            window.minimumWidth = hints.min_width;
            window.minimumHeight = hints.min_height;
        }
        XClassHint wmClass{};
        // Xlib allocates both strings for the caller, so they are copied before being freed.
        if (XGetClassHint(display, children[i], &wmClass)) {
            window.instanceName = wmClass.res_name ? wmClass.res_name : "";
            window.className = wmClass.res_class ? wmClass.res_class : "";
            XFree(wmClass.res_name);
            XFree(wmClass.res_class);
        }
        found.push_back(window);
    }
    if (children) XFree(children);
    return found;
}

std::optional<XWindow> XDisplay::waitForWindow(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    return pollUntil(
        [&] {
            std::optional<XWindow> match;
            // With several matches the last one wins, which is the topmost, since the list runs
            // from bottom to top.
            for (auto& window : windowsOf(pid))
                if (window.viewable && window.title == title) match = window;
            return match;
        },
        [](const auto& match) { return match.has_value(); }, timeout);
}

bool XDisplay::waitUntilHidden(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    // A window that does not exist counts as hidden too. Wait for it to appear first, or this is
    // true at once for a window still on its way.
    return waitUntil(
        [&] {
            for (auto& window : windowsOf(pid))
                if (window.viewable && window.title == title) return false;
            return true;
        },
        timeout);
}

// The focus may sit on a child of the window, so every ancestor of the focused window is compared
// with it. None and PointerRoot are no windows and end the walk with false, as does a window that
// vanishes during it; the next poll starts again from the current focus.
bool XDisplay::waitForKeyboard(const XWindow& window, std::chrono::milliseconds timeout)
{
    Display* display = asDisplay(display_);
    return waitUntil(
        [&] {
            Window focus = None;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            // Up from the focus towards the root, which the window lies below.
            while (focus != None && focus != PointerRoot && focus != DefaultRootWindow(display)) {
                if (focus == window.id) return true;
                Window root, parent, *children = nullptr;
                unsigned int count = 0;
                if (!XQueryTree(display, focus, &root, &parent, &children, &count)) return false;
                // Only the parent is wanted, but the list of children is allocated all the same
                // and has to be freed.
                if (children) XFree(children);
                focus = parent;
            }
            return false;
        },
        timeout);
}

std::map<std::uint32_t, std::size_t> XDisplay::colours(const XWindow& window, int x, int y, int width, int height)
{
    std::map<std::uint32_t, std::size_t> counts;
    // The image is taken from the screen, where a window on top would cover this one, so it is
    // raised first and the server given time to do so.
    XRaiseWindow(asDisplay(display_), window.id);
    XSync(asDisplay(display_), False);
    XImage* image = XGetImage(asDisplay(display_), window.id, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // The area must lie within the window and on the screen; otherwise X refuses the image and the
    // counts stay empty.
    if (!image) return counts;
    // Each channel's bits where the visual keeps them, moved to 0xRRGGBB.
    auto channel = [](unsigned long pixel, unsigned long mask, int shift) {
        // Without a set bit in the mask the loop below would never end.
        if (!mask) return 0u;
        while (!(mask & 1)) {
            mask >>= 1;
            pixel >>= 1;
        }
        // Scales the channel to 0..255. With 16-bit pixels and a red mask of 0xF800, pixel 0x8000
        // is shifted down to 16 under mask 31, and 16 * 255 / 31 gives 131, or 0x83, which lands
        // at 0x830000. Eight-bit channels come out unchanged.
        return static_cast<std::uint32_t>((pixel & mask) * 255 / mask) << shift;
    };
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            unsigned long pixel = XGetPixel(image, column, row);
            ++counts[channel(pixel, image->red_mask, 16) | channel(pixel, image->green_mask, 8) |
                     channel(pixel, image->blue_mask, 0)];
        }
    XDestroyImage(image);
    return counts;
}

// Asks the application to close the window, as a window manager does for its close button, so the
// application's own handling runs and may decline. The message is only flushed out here; use
// `waitUntilHidden` to learn that the window has gone.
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
    // XTest takes positions on the screen, not in the window: with the window's corner at (100,
    // 50), the point (10, 20) becomes (110, 70).
    XTranslateCoordinates(display, window.id, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), rootX, rootY, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The button stays down until `releaseButton`, so calls of `moveTo` in between make a drag.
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
    // X reports the wheel as buttons, 4 for up and 5 for down, with one press and release for each
    // notch. Three steps of -1 direction, `steps` = -3, thus click button 4 three times, and 0
    // only moves the pointer.
    const unsigned int button = steps > 0 ? 5 : 4;
    for (int i = 0; i < std::abs(steps); ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

// The key stays down for everything that follows until `releaseKey` is called with the same name.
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
    // X accepts the focus only for a viewable window, and the silenced error handler hides a
    // refusal, so wait for the window before calling this. Should the window go away, the focus
    // passes to its parent.
    XSetInputFocus(display, window.id, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void XDisplay::typeKeys(const XWindow& window, const std::string& combination)
{
    focus(window);
    Display* display = asDisplay(display_);

    // All names are looked up before the first press, so an unknown one throws while no key is
    // held down.
    std::vector<KeyCode> codes;
    std::istringstream parts(combination);
    for (std::string part; std::getline(parts, part, '+');) {
        codes.push_back(keyCode(display, part == "ctrl" ? "Control_L" : part == "shift" ? "Shift_L" : part));
    }
    // "ctrl+shift+a" presses Control_L, Shift_L and a, then releases them in reverse, which keeps
    // the modifiers down for the whole press of the last key.
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
}

void XDisplay::typeText(const XWindow& window, const std::string& text)
{
    focus(window);
    Display* display = asDisplay(display_);
    for (char32_t c : codePoints(text)) {
        // Characters beyond ASCII are typed through a borrowed key code, as the keyboard map may
        // have no key for them.
        if (c >= 0x80) {
            typeCharacter(c);
            continue;
        }
        // X names letters and digits by themselves but punctuation by words. Only the signs listed
        // here are translated; another, such as a comma, makes `keyCode` throw.
        const std::string name = c == '\n' ? "Return"
                                 : c == ' ' ? "space"
                                 : c == '-' ? "minus"
                                 : c == '.' ? "period"
                                            : std::string(1, static_cast<char>(c));
        const KeyCode code = keyCode(display, name);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

// As an input method hands over a character: a key that stands for it alone,
// mapped for the one press and given back afterwards.
void XDisplay::typeCharacter(char32_t character)
{
    Display* display = asDisplay(display_);
    const KeyCode code = spareKeyCode(display);
    // For U+952E this gives 0x0100952E.
    KeySym symbol = 0x01000000 | character;  // X's keysym for a Unicode character
    XChangeKeyboardMapping(display, code, 1, &symbol, 1);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // for the application to read the new map
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    // The application looks the key up when it handles the press, so the mapping has to last until
    // then.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Emptied again, so that the next call finds this code spare and a long text does not use them
    // all up.
    symbol = NoSymbol;
    XChangeKeyboardMapping(display, code, 1, &symbol, 1);
    XSync(display, False);
}

}  // namespace pellora::test
