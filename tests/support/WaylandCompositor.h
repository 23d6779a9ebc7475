#pragma once
// A Wayland compositor of the test's own: a headless Weston with its desktop
// shell and one output of a given size, in the logical pixels applications
// see, drawn at `scale` device pixels to one. An application started with
// `environment()` and WAYLAND_DEBUG=client writes every request it makes of
// the compositor to its standard error, which `lastRequest` reads.

#include "support/Daemon.h"
#include "support/TempDir.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellora::test {

class WaylandCompositor {
public:
    WaylandCompositor(int width, int height, int scale = 1);
    // What an application needs to show its windows here, and only here.
    std::map<std::string, std::string> environment() const;
    std::string output() const { return weston_.output(); }

private:
    TempDir runtime_;  // XDG_RUNTIME_DIR, with its socket
    Daemon weston_;
};

// The arguments of the last request named `request` ("xdg_toplevel.set_app_id")
// in WAYLAND_DEBUG=client output, as written there (text in double quotes);
// none when there is no such request.
std::optional<std::vector<std::string>> lastRequest(const std::string& debugOutput, const std::string& request);

}  // namespace pellora::test
