#include "platform/Window.h"

#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "support/XDisplay.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;

// Closing the window only hides it, and says so; a window that goes away
// with its owner says nothing to an owner that is going.
TEST(Window, ClosingHidesItAndTellsTheOwnerButDestroyingItDoesNot)
{
    initializeToolkit();
    XDisplay display;
    int hidden = 0;
    {
        Window window({"closing", 200, 200, 100, 100});
        window.onHidden = [&] { ++hidden; };
        window.show();
        std::optional<XWindow> shown;
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] {
                for (const auto& w : display.windowsOf(getpid()))
                    if (w.viewable && w.title == "closing") shown = w;
                return shown.has_value();
            },
            5s));
        display.close(*shown);
        ASSERT_TRUE(dispatch::runMainUntil([&] { return hidden > 0; }, 5s));
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(hidden, 1);

        window.show();
        EXPECT_TRUE(window.isVisible());
    }
    EXPECT_EQ(hidden, 1) << "told while being destroyed";
}

}  // namespace
}  // namespace pellora::test
