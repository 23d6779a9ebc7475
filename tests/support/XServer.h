#pragma once
// An X server of the test's own (Xvfb), for a screen of a given size. Nothing
// else runs on it: no window manager, no other test's windows.

#include "support/Daemon.h"

#include <string>

namespace pellora::test {

class XServer {
public:
    XServer(int width, int height);
    // For DISPLAY: ":" and the number the server took.
    const std::string& display() const { return display_; }
    // Ends the server, as a logout does, and waits for it to be gone.
    void end() { server_.end(); }

private:
    Daemon server_;
    std::string display_;
};

}  // namespace pellora::test
