// The real application under the test's X display: its window, its start page
// served from the loopback origin, its start-up alerts and its ways of quitting.

#include "support/AppProcess.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/XDisplay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;

const std::string mainTitle = "佩洛拉 v1.0.0";

class AppShellTest : public ::testing::Test {
protected:
    // A start page that tells the collector where it was loaded from and how big its view is.
    void writeStartPage(const std::string& extraScript = "")
    {
        resources.write("www/index.html", R"(<!doctype html><meta charset="utf-8"><title>t</title><body>start<script>
            const report = (what) => { new Image().src = ")" + collector.url("/") + R"(" + what; };
            window.addEventListener("load", () => requestAnimationFrame(() =>
                report("loaded?href=" + encodeURIComponent(location.href) + "&w=" + innerWidth + "&h=" + innerHeight)));
            )" + extraScript + "</script>");
    }

    std::unique_ptr<AppProcess> launch(std::optional<std::string> bus = std::nullopt,
                                       std::optional<std::filesystem::path> resourceFolder = std::nullopt)
    {
        return std::make_unique<AppProcess>(
            AppOptions{.home = home.path(), .resources = resourceFolder.value_or(resources.path()), .sessionBus = bus});
    }

    bool collected(const std::string& path, std::chrono::milliseconds timeout = 15s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            for (auto& request : collector.requests())
                if (request.path == path) return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    TempDir home, resources;
    TestHttpServer collector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
    XDisplay display;
};

TEST_F(AppShellTest, ShowsItsWindowAndLoadsTheStartPageFromTheOrigin)
{
    writeStartPage();
    auto app = launch();  // no session bus at all: the application still runs, just not unique
    auto window = display.waitForWindow(app->pid(), mainTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    EXPECT_TRUE(collected("/loaded?href=http%3A%2F%2Flocalhost%3A8443%2Findex.html&w=430&h=860")) << app->output();

    display.typeKeys(*window, "ctrl+q");
    EXPECT_EQ(app->waitExit(10s), 0);
}

TEST_F(AppShellTest, QuitRequestsEndTheApplication)
{
    writeStartPage();
    for (int quitSignal : {SIGTERM, SIGINT}) {
        auto app = launch();
        ASSERT_TRUE(display.waitForWindow(app->pid(), mainTitle, 15s)) << app->output();
        app->signal(quitSignal);
        EXPECT_EQ(app->waitExit(10s), 0) << "signal " << quitSignal << "\n" << app->output();
    }
}

TEST_F(AppShellTest, ClosingOrHidingKeepsItRunningAndReopeningShowsTheWindow)
{
    writeStartPage();
    DbusSession bus;
    auto app = launch(bus.address());
    auto window = display.waitForWindow(app->pid(), mainTitle, 15s);
    ASSERT_TRUE(window) << app->output();

    // Starting it again while the window is visible changes nothing.
    EXPECT_EQ(launch(bus.address())->waitExit(10s), 0);
    EXPECT_TRUE(display.waitForWindow(app->pid(), mainTitle, 1s));

    display.close(*window);
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainTitle, 5s));
    EXPECT_FALSE(app->waitExit(500ms));

    EXPECT_EQ(launch(bus.address())->waitExit(10s), 0);  // the second start hands over to the first
    window = display.waitForWindow(app->pid(), mainTitle, 10s);
    ASSERT_TRUE(window) << app->output();

    display.typeKeys(*window, "ctrl+h");
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainTitle, 5s));
    EXPECT_FALSE(app->waitExit(500ms));
    EXPECT_EQ(launch(bus.address())->waitExit(10s), 0);
    EXPECT_TRUE(display.waitForWindow(app->pid(), mainTitle, 10s));
}

TEST_F(AppShellTest, PageAlertWaitsForTheUser)
{
    writeStartPage(R"(window.addEventListener("load", () => setTimeout(() => { alert("你好"); report("after-alert"); }, 300));)");
    auto app = launch();
    auto alert = display.waitForWindow(app->pid(), "佩洛拉", 15s);
    ASSERT_TRUE(alert) << app->output();
    EXPECT_FALSE(collected("/after-alert", 500ms));
    display.typeKeys(*alert, "Return");
    EXPECT_TRUE(collected("/after-alert"));
}

struct StartupFailure {
    const char* name;
    bool withResourceFolder;
    bool withFrontEnd;
    bool portTaken;
    const char* message;
};

class StartupFailureTest : public AppShellTest, public ::testing::WithParamInterface<StartupFailure> {};

int occupyOriginPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;  // connections of earlier tests may linger in TIME_WAIT
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_P(StartupFailureTest, ShowsTheAlertAndEndsOnceItIsDismissed)
{
    const auto& failure = GetParam();
    if (failure.withFrontEnd) writeStartPage();
    int blocker = failure.portTaken ? occupyOriginPort() : -1;
    if (failure.portTaken) {
        ASSERT_GE(blocker, 0);
    }

    auto app = launch(std::nullopt, failure.withResourceFolder ? resources.path() : home / "nowhere");
    auto alert = display.waitForWindow(app->pid(), "启动失败", 15s);
    ASSERT_TRUE(alert) << app->output();
    EXPECT_NE(app->output().find(failure.message), std::string::npos) << app->output();
    EXPECT_FALSE(app->waitExit(300ms));  // waits for the user

    display.typeKeys(*alert, "Return");
    EXPECT_EQ(app->waitExit(10s), 0);
    if (blocker >= 0) close(blocker);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(StartupFailure{"NoResourceFolder", false, false, false, "找不到内置前端资源 www/，请重新构建 .app"},
                      StartupFailure{"NoFrontEnd", true, false, false, "找不到内置前端资源 www/，请重新构建 .app"},
                      StartupFailure{"PortTaken", true, true, true, "本地源无法监听 8443：Address already in use"}),
    [](const ::testing::TestParamInfo<StartupFailure>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pellora::test
