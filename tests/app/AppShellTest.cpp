// The real application under the test's X display: its window, its start page
// served from the loopback origin, its start-up alerts and its ways of quitting.

#include "app/AppTest.h"

#include "platform/InstanceLock.h"
#include "support/RawClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <map>
#include <regex>
#include <thread>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;

using AppShellTest = AppTest;

TEST_F(AppShellTest, ShowsItsWindowAndLoadsTheStartPageFromTheOrigin)
{
    writeStartPage();
    resources.write("mock_key.txt", " sk-mock\n");
    auto app = launch();  // no session bus at all: the application still runs, just not unique
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    auto loaded = waitForReports(collector, "loaded", 1);
    ASSERT_EQ(loaded.size(), 1u) << app->output();
    EXPECT_EQ(loaded[0]["href"], "http://localhost:8443/index.html");
    EXPECT_EQ(loaded[0]["state"]["mockKey"], "sk-mock");  // the resource's text, trimmed
    EXPECT_EQ(loaded[0]["width"], 430);
    EXPECT_EQ(loaded[0]["height"], 860);

    display.typeKeys(*window, "ctrl+q");
    EXPECT_EQ(app->waitExit(10s), 0);
}

TEST_F(AppShellTest, QuitRequestsEndTheApplication)
{
    writeStartPage();
    for (int quitSignal : {SIGTERM, SIGINT, SIGHUP}) {
        auto app = launch();
        ASSERT_TRUE(display.waitForWindow(app->pid(), mainWindowTitle, 15s)) << app->output();
        app->signal(quitSignal);
        EXPECT_EQ(app->waitExit(10s), 0) << "signal " << quitSignal << "\n" << app->output();
    }
}

// Started to outlive its terminal (nohup, which ignores the hang-up), it does.
TEST_F(AppShellTest, AStartThatIgnoresHangUpsOutlivesItsTerminal)
{
    writeStartPage();
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
    auto app = launch();  // inherits the ignored hang-up, as under nohup
    sigaction(SIGHUP, &previous, nullptr);
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    app->signal(SIGHUP);
    EXPECT_FALSE(app->waitExit(1s)) << app->output();
    display.typeKeys(*window, "ctrl+q");
    EXPECT_EQ(app->waitExit(10s), 0) << app->output();
}

TEST_F(AppShellTest, ClosingOrHidingKeepsItRunningAndReopeningShowsTheWindow)
{
    writeStartPage();
    DbusSession bus;
    auto app = launch(bus.address());
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();

    // Starting it again while the window is visible changes nothing.
    EXPECT_EQ(launch(bus.address())->waitExit(10s), 0);
    EXPECT_TRUE(display.waitForWindow(app->pid(), mainWindowTitle, 15s));

    display.close(*window);
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainWindowTitle, 15s));
    EXPECT_FALSE(app->waitExit(500ms));

    EXPECT_EQ(launch(bus.address())->waitExit(10s), 0);  // the second start hands over to the first
    window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();

    display.typeKeys(*window, "ctrl+h");
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainWindowTitle, 15s));
    EXPECT_FALSE(app->waitExit(500ms));
    EXPECT_EQ(launch(bus.address())->waitExit(10s), 0);
    EXPECT_TRUE(display.waitForWindow(app->pid(), mainWindowTitle, 15s));
}

// Without a session bus every start is a process of its own: a second one
// finds the first through its instance lock, has its hidden window shown
// and ends at once.
TEST_F(AppShellTest, WithoutASessionBusASecondStartShowsTheRunningOne)
{
    writeStartPage();
    auto app = launch();
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    display.typeKeys(*window, "ctrl+h");
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainWindowTitle, 15s));

    auto second = launch();
    EXPECT_EQ(second->waitExit(10s), 0) << second->output();
    EXPECT_TRUE(display.waitForWindow(app->pid(), mainWindowTitle, 15s)) << app->output();
    EXPECT_FALSE(app->waitExit(0ms));
}

// A start that finds the data folder held by a process it cannot ask to show
// itself says so, and touches none of that process's files.
TEST_F(AppShellTest, AStartThatCannotShowTheRunningOneSaysSoAndTouchesNothing)
{
    writeStartPage();
    const std::filesystem::path support = home / ".local/share/Pellora";
    auto held = InstanceLock::acquire(support / "instance.lock");  // held by this test, which is no 佩洛拉
    ASSERT_TRUE(held.ok()) << held.error().message;
    const auto staged = home.write(".local/share/Pellora/models-staging/ggml-tiny.en.bin", "an unpacking under way");
    const auto partial = home.write(".local/share/Pellora/voicepack.partial-AbC123", "a download under way");

    auto app = launch();
    auto alert = display.waitForWindow(app->pid(), "启动失败", 15s);
    ASSERT_TRUE(alert) << app->output();
    EXPECT_NE(app->output().find("PelloraMac: 启动失败：佩洛拉已在运行，但没能显示它的窗口。请先结束正在运行的佩洛拉"
                                 "（在终端执行 pkill -x pellora），再重新启动。"),
              std::string::npos)
        << app->output();
    display.typeKeys(*alert, "Return");
    EXPECT_EQ(app->waitExit(10s), 1) << app->output();
    EXPECT_EQ(readFile(staged), "an unpacking under way");
    EXPECT_EQ(readFile(partial), "a download under way");
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(support)) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"instance.lock", "models-staging", "voicepack.partial-AbC123"}))
        << "nothing written beside them";
}

TEST_F(AppShellTest, EditShortcutsReachThePage)
{
    writeStartPage(R"(
        const field = document.createElement("input");
        field.value = "hello";
        document.body.append(field);
        field.focus();
        field.addEventListener("input", () => report("value", field.value));
        report("ready", {});)");
    auto app = launch();
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    ASSERT_EQ(waitForReports(collector, "ready", 1).size(), 1u);
    // Select all and cut, paste it back, undo the paste, redo it.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"ctrl+a", ""}, {"ctrl+x", ""}, {"ctrl+v", "hello"}, {"ctrl+z", ""}, {"shift+ctrl+z", "hello"}};
    size_t expected = 0;
    for (const auto& [keys, value] : steps) {
        display.typeKeys(*window, keys);
        if (keys == "ctrl+a") continue;  // selecting changes no value
        auto values = waitForReports(collector, "value", ++expected);
        ASSERT_EQ(values.size(), expected) << keys;
        EXPECT_EQ(values.back(), value) << keys;
    }
}

TEST_F(AppShellTest, PageAlertWaitsForTheUserAndThePageGoesOn)
{
    // After "好" the page keeps running: it reports, and reports again a moment later.
    writeStartPage(R"(setTimeout(() => {
        alert("你好");
        report("after-alert", {});
        setTimeout(() => report("still-running", {}), 300);
    }, 300);)");
    auto app = launch();
    auto alert = display.waitForWindow(app->pid(), "佩洛拉", 15s);
    ASSERT_TRUE(alert) << app->output();
    EXPECT_TRUE(waitForReports(collector, "after-alert", 1, 500ms).empty());
    display.typeKeys(*alert, "Return");
    EXPECT_EQ(waitForReports(collector, "after-alert", 1).size(), 1u) << app->output();
    EXPECT_EQ(waitForReports(collector, "still-running", 1).size(), 1u) << app->output();
    EXPECT_FALSE(app->waitExit(0ms)) << app->output();

    // The window still takes the quit shortcut.
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    display.typeKeys(*window, "ctrl+q");
    EXPECT_EQ(app->waitExit(10s), 0) << app->output();
}

TEST_F(AppShellTest, QuittingWithAnAlertOpenEndsCleanly)
{
    writeStartPage(R"(alert("你好"); report("after-alert", {});)");
    for (int quitSignal : {SIGTERM, SIGINT, SIGHUP}) {
        auto app = launch();
        ASSERT_TRUE(display.waitForWindow(app->pid(), "佩洛拉", 15s)) << app->output();
        app->signal(quitSignal);
        EXPECT_EQ(app->waitExit(10s), 0) << "signal " << quitSignal << "\n" << app->output();
    }
}

TEST_F(AppShellTest, UntilThePageDrawsTheWindowShowsThePagesBackground)
{
    // The front end's background, as its style sheet gives it.
    std::string style = readFile(std::filesystem::path(PELLORA_SOURCE_RESOURCES) / "www/style.css");
    std::smatch bg;
    ASSERT_TRUE(std::regex_search(style, bg, std::regex("--bg:\\s*#([0-9a-fA-F]{6})"))) << style;
    const auto background = static_cast<std::uint32_t>(std::stoul(bg[1], nullptr, 16));
    // A page that cannot draw until its first script arrives, which the test holds back.
    std::atomic<bool> released = false;
    TestHttpServer script{[&](TestHttpServer::Exchange& exchange) {
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             !released && std::chrono::steady_clock::now() < deadline;)
            exchange.pause(20ms);
        exchange.respond(200, "", {{"Content-Type", "text/javascript"}});
    }};
    resources.write("www/index.html", "<!doctype html><meta charset=\"utf-8\"><script src=\"" + script.url("/held.js") +
                                          "\"></script><body style=\"background: #000\">");
    auto app = launch();
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    ASSERT_TRUE(script.waitForRequests(1, 15s)) << app->output();
    // The lower half of the window: web view only, below the menu bar.
    auto webViewColours = [&] { return display.colours(*window, 0, window->height / 2, window->width, window->height / 2); };
    const std::map<std::uint32_t, std::size_t> plain = {{background, std::size_t(window->width * (window->height / 2))}};
    // Other tests' windows come and go on the same display: each look may
    // take a moment for the raised window to redraw what one covered.
    auto lookUntil = [&](const std::map<std::uint32_t, std::size_t>& wanted) {
        auto seen = webViewColours();
        for (auto deadline = std::chrono::steady_clock::now() + 3s;
             seen != wanted && std::chrono::steady_clock::now() < deadline; seen = webViewColours())
            std::this_thread::sleep_for(50ms);
        return seen;
    };
    for (int look = 0; look < 5; ++look) {
        EXPECT_EQ(lookUntil(plain), plain) << "look " << look;
        std::this_thread::sleep_for(200ms);
    }
    // Once the page draws, the same look sees it.
    released = true;
    const std::map<std::uint32_t, std::size_t> drawn = {{0x000000, plain.begin()->second}};
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         webViewColours() != drawn && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lookUntil(drawn), drawn) << app->output();
}

struct StartupFailure {
    const char* name;
    bool withResourceFolder;
    bool withFrontEnd;
    bool portTaken;
    const char* locale;  // LANG and LC_ALL: service lines are UTF-8 whatever the locale
    bool quitBySignal;   // the alert is still open when SIGTERM arrives
    const char* takenOn = "127.0.0.1";  // the address another program holds
};

void PrintTo(const StartupFailure& failure, std::ostream* out)
{
    *out << failure.name;
}

class StartupFailureTest : public AppShellTest, public ::testing::WithParamInterface<StartupFailure> {};

TEST_P(StartupFailureTest, ShowsTheAlertAndEndsWithAFailureStatusOnceItIsDismissed)
{
    const auto& failure = GetParam();
    if (failure.withFrontEnd) writeStartPage();
    std::optional<PortBlocker> blocker;
    if (failure.portTaken) {
        blocker.emplace(8443, failure.takenOn);
        ASSERT_TRUE(blocker->holding());
    }
    std::filesystem::path resourceFolder = failure.withResourceFolder ? resources.path() : home / "nowhere";
    // A taken port says where the window of the instance that holds it may be.
    std::string message = failure.portTaken
                              ? "本地源无法监听 8443：Address already in use\n\n"
                                "佩洛拉可能已在运行：关闭窗口或按 Ctrl+H 只会把窗口隐藏，程序仍在运行。"
                                "从桌面的应用程序菜单再次启动佩洛拉，会显示它的窗口。"
                                "若窗口仍不出现（例如没有桌面会话时），请先结束正在运行的佩洛拉"
                                "（在终端执行 pkill -x pellora），再重新启动。也可能是别的程序占用了这个端口。"
                              : "找不到内置前端资源 " + (resourceFolder / "www").string() + "/，请重新安装佩洛拉";

    auto app = std::make_unique<AppProcess>(AppOptions{
        .home = home.path(),
        .resources = resourceFolder,
        .environment = {{"LANG", failure.locale}, {"LC_ALL", failure.locale}},
    });
    auto alert = display.waitForWindow(app->pid(), "启动失败", 15s);
    ASSERT_TRUE(alert) << app->output();
    EXPECT_NE(app->output().find("PelloraMac: 启动失败：" + message), std::string::npos) << app->output();
    EXPECT_FALSE(app->waitExit(300ms));  // waits for the user

    if (failure.quitBySignal)
        app->signal(SIGTERM);
    else
        display.typeKeys(*alert, "Return");
    auto status = app->waitExit(10s);
    ASSERT_TRUE(status) << app->output();
    EXPECT_EQ(*status, 1) << app->output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(StartupFailure{"NoResourceFolder", false, false, false, "C", false},
                      StartupFailure{"NoFrontEnd", true, false, false, "C.UTF-8", false},
                      StartupFailure{"NoFrontEndAndAQuitSignal", true, false, false, "C.UTF-8", true},
                      StartupFailure{"PortTaken", true, true, true, "POSIX", false},
                      StartupFailure{"PortTakenOnIpv6", true, true, true, "POSIX", false, "::1"}),
    [](const ::testing::TestParamInfo<StartupFailure>& param) { return std::string(param.param.name); });

TEST_F(AppShellTest, WithoutADisplayItSaysSoInOneLineAndFails)
{
    writeStartPage();
    struct Case {
        const char* display;
        const char* locale;
        const char* says;
    } cases[] = {
        {":987", "C.UTF-8", "佩洛拉无法启动：连接不上图形显示 :987"},
        {":987", "C", "佩洛拉无法启动：连接不上图形显示 :987"},
        {"", "C", "佩洛拉无法启动：没有设置图形显示（DISPLAY）"},
    };
    for (const auto& c : cases) {
        TempDir ownHome;  // an output file of its own
        AppProcess app({
            .home = ownHome.path(),
            .resources = resources.path(),
            .environment = {{"DISPLAY", c.display}, {"LANG", c.locale}, {"LC_ALL", c.locale}},
        });
        auto status = app.waitExit(10s);
        ASSERT_TRUE(status) << app.output();
        EXPECT_EQ(*status, 1) << c.display << " " << c.locale;
        std::string output = app.output();
        EXPECT_TRUE(output.starts_with(c.says)) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_TRUE(output.ends_with("\n")) << output;
    }
}

}  // namespace
}  // namespace pellora::test
