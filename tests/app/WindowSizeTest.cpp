// The real application's window on the screens learners have: it opens no
// larger than the screen holds, under Wayland (a headless Weston, whose
// requests the application logs) and under X11 without a window manager, and
// carries its launcher's name, by which docks and task switchers match the
// window to its launcher.

#include "app/AppTest.h"

#include "support/WaylandCompositor.h"
#include "support/XServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;

constexpr int contentWidth = 430, contentHeight = 860, minimumWidth = 380, minimumHeight = 640;
// GNOME's top bar. A window centred on the whole screen, as some compositors
// place one, keeps clear of it when as much stays free below it.
constexpr int topBar = 32;

const std::string launcherId = "cn.pellora.Pellora";

// The launcher's StartupWMClass: the X11 class docks look for.
std::string launcherWindowClass()
{
    std::ifstream desktop(std::filesystem::path(PELLORA_SOURCE_RESOURCES) / "../packaging" / (launcherId + ".desktop"));
    for (std::string line; std::getline(desktop, line);)
        if (line.starts_with("StartupWMClass=")) return line.substr(line.find('=') + 1);
    return {};
}

struct Screen {
    const char* name;
    int width, height;  // as applications see it
    int scale = 1;
};

void PrintTo(const Screen& screen, std::ostream* out)
{
    *out << screen.name;
}

using WindowSizeTest = AppTest;

class WaylandWindowTest : public AppTest, public ::testing::WithParamInterface<Screen> {};

TEST_P(WaylandWindowTest, FitsTheScreenAndCarriesTheLaunchersId)
{
    const Screen& screen = GetParam();
    WaylandCompositor compositor(screen.width, screen.height, screen.scale);
    writeStartPage();
    auto environment = compositor.environment();
    environment["WAYLAND_DEBUG"] = "client";
    AppProcess app({.home = home.path(), .resources = resources.path(), .environment = environment});
    auto loaded = waitForReports(collector, "loaded", 1);
    ASSERT_EQ(loaded.size(), 1u) << app.output() << compositor.output();
    const int width = loaded[0]["width"], height = loaded[0]["height"];

    // The window's size as the compositor sees it (title bar and menu bar
    // included, shadows not), once it has drawn.
    auto geometry = pollUntil([&] { return lastRequest(app.output(), "xdg_surface.set_window_geometry"); },
                              [](const auto& found) { return found.has_value(); }, 15s);
    auto minimum = lastRequest(app.output(), "xdg_toplevel.set_min_size");
    ASSERT_TRUE(geometry && minimum) << app.output();
    const int windowWidth = std::stoi(geometry->at(2)), windowHeight = std::stoi(geometry->at(3));
    const int frame = windowHeight - height;  // what the window adds above its content
    const int room = screen.height - 2 * topBar;

    EXPECT_LE(windowWidth, screen.width);
    EXPECT_LE(windowHeight, room);
    EXPECT_EQ(windowWidth, width);
    // The sizes asked for, as far as the room holds them.
    EXPECT_EQ(width, contentWidth);
    EXPECT_EQ(height, std::min(contentHeight, room - frame));
    EXPECT_EQ(std::stoi(minimum->at(0)), minimumWidth);
    EXPECT_EQ(std::stoi(minimum->at(1)) - frame, std::min(minimumHeight, height));

    EXPECT_EQ(lastRequest(app.output(), "xdg_toplevel.set_app_id"),
              std::optional<std::vector<std::string>>({"\"" + launcherId + "\""}));
}

INSTANTIATE_TEST_SUITE_P(Screens, WaylandWindowTest,
                         ::testing::Values(Screen{"Laptop1366x768", 1366, 768},
                                           Screen{"Small1280x720", 1280, 720},
                                           // a 1920x1080 panel at 150 %, or 2560x1440 at 200 %
                                           Screen{"Scaled1280x720", 1280, 720, 2},
                                           Screen{"FullHd1920x1080", 1920, 1080}),
                         [](const ::testing::TestParamInfo<Screen>& param) { return std::string(param.param.name); });

// Without a window manager nothing moves or shrinks the window: it opens at
// the top of the screen, as tall as it asked.
TEST_F(WindowSizeTest, OnAnX11ScreenWithoutAWindowManagerItFitsAndCarriesTheLaunchersClass)
{
    XServer server(1280, 720);
    XDisplay screen(server.display());
    writeStartPage();
    AppProcess app({.home = home.path(), .resources = resources.path(), .environment = {{"DISPLAY", server.display()}}});
    auto window = screen.waitForWindow(app.pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app.output();
    auto loaded = waitForReports(collector, "loaded", 1);
    ASSERT_EQ(loaded.size(), 1u) << app.output();
    const int width = loaded[0]["width"], height = loaded[0]["height"];
    const int menuBar = window->height - height;

    EXPECT_LE(window->height, 720);
    EXPECT_EQ(width, contentWidth);
    EXPECT_EQ(height, std::min(contentHeight, 720 - menuBar));
    EXPECT_EQ(window->minimumWidth, minimumWidth);
    EXPECT_EQ(window->minimumHeight - menuBar, minimumHeight);

    EXPECT_EQ(window->className, launcherWindowClass());
    EXPECT_EQ(window->className, launcherId);
    EXPECT_EQ(window->instanceName, launcherId);
}

}  // namespace
}  // namespace pellora::test
