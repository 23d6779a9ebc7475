#pragma once
// The shipped front end in the real application, as the front-end tests drive
// it: a copy of the page with a probe script beside it that reports what every
// element shows, and the keys and clicks of the X display to use it.

#include "app/AppTest.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

namespace pellora::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// What the talk status says while the microphone question waits for its answer.
inline const std::string askFirstText = "请先在弹出的窗口里回答是否允许使用麦克风，然后再按住按钮说话";

// Reports every element with an id (its text, field value, whether it shows,
// its centre and edges, whether its content overflows its box, whether it has
// the focus or says it is busy), the conversation's bubbles and the focused
// element (whether the page has the keyboard at all, its place in the
// document, and whether it is in view, uncovered and outlined), each time any
// of it changes; and every operation the page calls, with its arguments.
// Each view also says where the caret of each text field is, how many copies
// to the clipboard the page has made, and whether the page is ready.
inline std::string probeScript(const TestHttpServer& collector)
{
    return R"((() => {
  let sequence = 0, last = "", releases = 0, copies = 0;
  // Not "keepalive": its small budget for requests in flight drops reports
  // when the collector is slow to take them.
  const post = (kind, data) => fetch(")" + collector.url("/report") + R"(", { method: "POST", mode: "no-cors",
    body: JSON.stringify({ load: performance.timeOrigin, seq: sequence++, kind, data }) });
  const shell = window.__PL_MAC;
  if (shell) {
    const call = shell.call;
    shell.call = (op, args) => {
      post("call", [op, ...(args || [])]);
      call(op, args);
    };
  }
  const shows = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const view = () => {
    const elements = {};
    for (const el of document.querySelectorAll("[id]")) {
      const box = el.getBoundingClientRect();
      elements[el.id] = { text: (el.innerText || "").trim(), value: "value" in el ? String(el.value) : "",
                          shows: shows(el), width: Math.round(box.width), x: Math.round(box.left + box.width / 2),
                          y: Math.round(box.top + box.height / 2), focused: document.activeElement === el,
                          busy: el.getAttribute("aria-busy") === "true",
                          top: Math.round(box.top), bottom: Math.round(box.bottom),
                          left: Math.round(box.left), right: Math.round(box.right),
                          overflows: el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1 };
      // Where the caret or selection of a text field is.
      try {
        if (typeof el.selectionStart === "number") elements[el.id].selection = [el.selectionStart, el.selectionEnd];
      } catch (e) {}
    }
    const active = document.activeElement;
    let focus = { page: document.hasFocus(), id: "", tag: "", order: -1 };
    if (active && active !== document.body) {
      const box = active.getBoundingClientRect(), style = getComputedStyle(active);
      const x = box.left + box.width / 2, y = box.top + Math.min(box.height / 2, 4);
      const top = document.elementFromPoint(x, y);
      focus = { page: document.hasFocus(), id: active.id, tag: active.tagName.toLowerCase(),
                order: Array.prototype.indexOf.call(document.getElementsByTagName("*"), active),
                label: active.getAttribute("aria-label") || (active.innerText || "").trim(),
                inView: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
                uncovered: Boolean(top) && (active === top || active.contains(top)),
                outlined: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0 };
    }
    const bubbles = Array.from(document.querySelectorAll("#messages .msg"), (el) => {
      const button = el.querySelector("button");
      const box = button ? button.getBoundingClientRect() : null;
      return { kind: el.className, text: el.innerText.trim(),
               button: box ? { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2),
                               bottom: Math.round(box.bottom) } : null };
    });
    // The page has wired every control once it has installed its event function.
    const ready = typeof window.__PL_emit === "function";
    return { elements, bubbles, focus, innerWidth, innerHeight, releases, ready, copies };
  };
  const check = () => {
    const now = JSON.stringify(view());
    if (now === last) return;
    last = now;
    post("view", JSON.parse(now)).catch(() => { last = ""; });  // again at the next look
  };
  // At once for a change of the page's elements, and at least every 40 ms
  // for what moves without one (layout, field values).
  new MutationObserver(check).observe(document, { attributes: true, childList: true, subtree: true, characterData: true });
  setInterval(check, 40);
  addEventListener("mouseup", () => { releases++; check(); }, true);
  addEventListener("copy", () => { copies++; check(); }, true);
})();
)";
}

class FrontEndTest : public AppTest {
protected:
    void SetUp() override
    {
        // The shipped page, with the probe beside it.
        fs::copy(fs::path(PELLORA_SOURCE_RESOURCES) / "www", resources / "www", fs::copy_options::recursive);
        std::string page = readFile(resources / "www/index.html");
        const auto head = page.find("</head>");
        ASSERT_NE(head, std::string::npos);
        page.insert(head, "<script src=\"probe.js\"></script>\n");
        resources.write("www/index.html", page);
        resources.write("www/probe.js", probeScript(collector));
    }

    // Starts the application and waits for its window and for the page to be ready.
    void start(std::map<std::string, std::string> environment = {})
    {
        app = std::make_unique<AppProcess>(
            AppOptions{.home = home.path(), .resources = resources.path(), .environment = std::move(environment)});
        window = display.waitForWindow(app->pid(), mainWindowTitle, 30s);
        ASSERT_TRUE(window) << "the window never showed\n" << app->output();
        // The input has the focus before then (its autofocus), and the page
        // gives it the focus again as it gets ready: a key that moved the
        // focus in between would be undone.
        ASSERT_FALSE(waitForView([](const Json& v) { return v["ready"].get<bool>() && focused(v, "input"); }).is_null())
            << "the page never got ready with the focus in the input; last view: "
            << (reports(collector, "view").empty() ? "none" : lastView().value("focus", Json()).dump() +
                                                                  " ready: " + lastView()["ready"].dump())
            << "\n" << app->output();
    }

    // The first view that satisfies `wanted`, or null after the time-out. The
    // views are searched from the one the previous wait found on, so each
    // wait sees what happened after the one before.
    Json waitForView(const std::function<bool(const Json&)>& wanted, std::chrono::milliseconds timeout = 20s)
    {
        for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
            auto views = reports(collector, "view");
            for (std::size_t i = seen_; i < views.size(); ++i) {
                if (!wanted(views[i])) continue;
                seen_ = i;
                return views[i];
            }
            if (std::chrono::steady_clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(50ms);
        }
    }
    Json lastView() { return reports(collector, "view").back(); }

    // Waits until the element `id` shows `text` (within its text or value).
    void expectShows(const std::string& id, const std::string& text, std::chrono::milliseconds timeout = 20s)
    {
        auto view = waitForView([&](const Json& v) { return showing(v, id) && contains(v, id, text); }, timeout);
        EXPECT_FALSE(view.is_null()) << id << " never showed \"" << text << "\"; last: "
                                     << lastView()["elements"].value(id, Json()).dump()
                                     << "\nfocus: " << lastView()["focus"].dump() << "\n" << app->output();
    }
    void expectHidden(const std::string& id)
    {
        EXPECT_FALSE(waitForView([&](const Json& v) { return !showing(v, id); }).is_null()) << id << " still shows";
    }

    static bool showing(const Json& view, const std::string& id)
    {
        return view["elements"].contains(id) && view["elements"][id]["shows"].get<bool>();
    }
    static bool focused(const Json& view, const std::string& id)
    {
        return view["elements"].contains(id) && view["elements"][id]["focused"].get<bool>();
    }
    static bool contains(const Json& view, const std::string& id, const std::string& text)
    {
        const auto& element = view["elements"][id];
        return element["text"].get<std::string>().find(text) != std::string::npos ||
               element["value"].get<std::string>().find(text) != std::string::npos;
    }
    static bool hasBubble(const Json& view, const std::string& kind, const std::string& text)
    {
        for (const auto& bubble : view["bubbles"])
            if (bubble["kind"].get<std::string>().find(kind) != std::string::npos &&
                bubble["text"].get<std::string>().find(text) != std::string::npos)
                return true;
        return false;
    }

    // Where a point of the page lies in the window: the web view fills the
    // window below anything the window puts above it.
    std::pair<int, int> inWindow(const Json& view, const Json& point) const
    {
        return {window->width - view["innerWidth"].get<int>() + point["x"].get<int>(),
                window->height - view["innerHeight"].get<int>() + point["y"].get<int>()};
    }
    // The element's centre, scrolled into the page's view with the mouse wheel
    // first when it lies below or above it.
    std::pair<int, int> centreOf(const std::string& id)
    {
        auto view = waitForView([&](const Json& v) { return showing(v, id); });
        EXPECT_FALSE(view.is_null()) << id << " does not show";
        if (view.is_null()) return {0, 0};
        for (int attempt = 0; attempt < 10; ++attempt) {
            view = settledView(id);
            const int y = view["elements"][id]["y"].get<int>(), height = view["innerHeight"].get<int>();
            if (y > 0 && y < height) break;
            auto [x, middle] = inWindow(view, Json{{"x", view["elements"][id]["x"]}, {"y", height / 2}});
            display.scroll(*window, x, middle, y >= height ? 3 : -3);
        }
        return inWindow(view, view["elements"][id]);
    }
    // The last view once the element `id` has kept its place for a moment: a
    // scroll may still be under way, or not yet seen by the probe.
    Json settledView(const std::string& id)
    {
        Json last = lastView();
        auto since = std::chrono::steady_clock::now();
        for (auto deadline = since + 5s; std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(50ms);
            Json now = lastView();
            if (now["elements"][id] != last["elements"][id]) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= 300ms) {
                break;
            }
        }
        return last;
    }
    void click(const std::string& id)
    {
        auto [x, y] = centreOf(id);
        display.click(*window, x, y);
    }
    // Clicks into the field `id` and selects what it holds. WebKit passes the
    // pointer's events and the keys' to the page in queues of their own, and a
    // release that comes after the keys puts the caret back where it was
    // clicked: the keys wait until the page has seen the release.
    void selectAllIn(const std::string& id)
    {
        auto [x, y] = centreOf(id);
        const int before = lastView()["releases"].get<int>();
        display.click(*window, x, y);
        ASSERT_FALSE(waitForView([&](const Json& v) { return v["releases"].get<int>() > before; }).is_null())
            << "the click on " << id << " never reached the page";
        display.typeKeys(*window, "ctrl+a");
    }
    // Clicks the button inside the last bubble of `kind`.
    void clickInBubble(const std::string& kind)
    {
        auto view = lastView();
        for (auto bubble = view["bubbles"].rbegin(); bubble != view["bubbles"].rend(); ++bubble) {
            if ((*bubble)["kind"].get<std::string>().find(kind) == std::string::npos || (*bubble)["button"].is_null())
                continue;
            auto [x, y] = inWindow(view, (*bubble)["button"]);
            display.click(*window, x, y);
            return;
        }
        ADD_FAILURE() << "no " << kind << " bubble with a button";
    }

    // Plays home/"speech.wav" into the microphone, to its end.
    void speakIntoTheMicrophone()
    {
        {
            SinkFeed feed(home / "speech.wav");
            ASSERT_TRUE(feed.waitDone(20s));
        }
        std::this_thread::sleep_for(300ms);  // the tail of it on its way through the sound server
    }

    // Every operation the page called so far: its name, then its arguments.
    std::vector<Json> calls() { return reports(collector, "call"); }
    int callsOf(const std::string& op)
    {
        return static_cast<int>(std::ranges::count_if(calls(), [&](const Json& call) { return call[0] == op; }));
    }

    // Moves the page's focus from the input back to the talk button, from the
    // keyboard, and waits until the page has the keyboard: a key held from
    // here goes to the button.
    void focusTalkButton()
    {
        display.typeKeys(*window, "shift+Tab");
        ASSERT_FALSE(waitForView([](const Json& v) {
                         return focused(v, "talk") && v["focus"]["page"].get<bool>();
                     }).is_null())
            << lastView()["focus"].dump();
    }
    // Holds the talk button with the pointer until `shown` is in the talk status.
    void holdTalkUntil(const std::string& shown)
    {
        auto [x, y] = centreOf("talk");
        display.pressButton(*window, x, y);
        expectShows("talk-status", shown);
    }

    // The answer to the microphone question as the application keeps it; empty while unanswered.
    std::string storedMicrophoneAnswer()
    {
        const auto defaults = home / ".config/Pellora/defaults.json";
        auto stored = Json::parse(fs::exists(defaults) ? readFile(defaults) : "{}", nullptr, false);
        return stored.is_object() ? stored.value("pellora.microphone", "") : "";
    }
    // Ticks or unticks 允许使用麦克风 in the menu 佩洛拉, from the keyboard.
    void toggleMicrophoneInMenu()
    {
        for (const char* key : {"F10", "Down", "Down", "Return"}) {
            display.typeKeys(*window, key);
            std::this_thread::sleep_for(300ms);  // for the menu to open and move
        }
    }

    void openSettings()
    {
        click("open-settings");
        ASSERT_FALSE(waitForView([](const Json& v) { return showing(v, "settings") && focused(v, "api-key"); }).is_null());
    }

    std::unique_ptr<AppProcess> app;
    std::optional<XWindow> window;

private:
    std::size_t seen_ = 0;
};

}  // namespace pellora::test
