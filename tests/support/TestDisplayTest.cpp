// The X servers the tests share: every client that connects is answered,
// however many others come and go around it. An Xvfb left to reset itself
// whenever its last client leaves refuses or stalls the clients that connect
// during the reset, which under load failed fixtures with "no X display".

#include "support/XServer.h"

#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pellora::test {
namespace {

// Opens and closes `display` `times` times in each of `clients` processes at
// once; gives the number of connections that failed.
int failedConnections(const std::string& display, int clients, int times)
{
    std::vector<pid_t> children;
    for (int c = 0; c < clients; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < times; ++i) {
                Display* connection = XOpenDisplay(display.c_str());
                if (!connection) {
                    ++failed;
                    continue;
                }
                XSync(connection, False);
                XCloseDisplay(connection);
            }
            _exit(failed > 255 ? 255 : failed);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : times;
    }
    return failed;
}

TEST(TestDisplay, EveryClientIsAnsweredWhileOthersComeAndGo)
{
    const char* shared = std::getenv("DISPLAY");
    ASSERT_TRUE(shared) << "run under tests/support/with-display.sh";
    XServer own(320, 240);
    for (const auto& [name, display] : {std::pair<std::string, std::string>{"the suite's display", shared},
                                        {"a test's own server", own.display()}})
        EXPECT_EQ(failedConnections(display, 4, 200), 0) << name << " " << display;
}

}  // namespace
}  // namespace pellora::test
