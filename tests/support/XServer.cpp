#include "support/XServer.h"

#include <stdexcept>

namespace pellora::test {

// The server picks a free display number itself and says which: a number
// guessed from lock files races with every other X server starting. It never
// resets, as the suite's own (tests/support/with-display.sh) does not.
XServer::XServer(int width, int height)
    : server_({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
               std::to_string(width) + "x" + std::to_string(height) + "x24"})
{
    const std::string number = server_.announcement();
    if (number.empty()) throw std::runtime_error("Xvfb named no display: " + server_.output());
    display_ = ":" + number;
}

}  // namespace pellora::test
