/*
 * Runs a headless Weston on a socket in a private runtime folder, and reads requests back out of a
 * client's debug output. The constructor returns only once a client can connect and otherwise
 * throws with what Weston printed, so `environment()` names a socket that was already accepting.
 * `lastRequest` works on text alone and needs no running compositor.
 */
#include "support/WaylandCompositor.h"

#include "support/Poll.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace pellora::test {

namespace {

constexpr char socketName[] = "wayland-test";

// Whether a client can connect to the Unix socket at `path` now.
bool accepts(const std::filesystem::path& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

// Weston is given the path of `runtime_`, which is declared before `weston_` and so is built
// before it and removed after it.
WaylandCompositor::WaylandCompositor(int width, int height, int scale)
    : weston_({"weston", "--backend=headless-backend.so", std::string("--socket=") + socketName,
               "--width=" + std::to_string(width), "--height=" + std::to_string(height),
               "--scale=" + std::to_string(scale), "--no-config"},
              {{"XDG_RUNTIME_DIR", runtime_.path().string()}})
{
    // The socket appears before it listens: ready is when a client gets in.
    if (!waitUntil([&] { return accepts(runtime_ / socketName); }, std::chrono::seconds(15)))
        throw std::runtime_error("weston did not start: " + weston_.output());
}

std::map<std::string, std::string> WaylandCompositor::environment() const
{
    return {
        {"WAYLAND_DISPLAY", (runtime_ / socketName).string()},  // a path: the application's runtime folder is its own
        {"GDK_BACKEND", "wayland"},
        {"DISPLAY", ""},
    };
}

std::optional<std::vector<std::string>> lastRequest(const std::string& debugOutput, const std::string& request)
{
    // "[1234.567]  -> xdg_toplevel@14.set_min_size(380, 703)"
    const auto dot = request.find('.');
    // The object's number stands between the two parts: "xdg_toplevel.set_min_size" is looked for
    // as "-> xdg_toplevel@", digits, then ".set_min_size(". The bracket keeps a longer request
    // name from matching.
    const std::string object = "-> " + request.substr(0, dot) + "@", call = request.substr(dot) + "(";
    std::optional<std::vector<std::string>> found;
    std::istringstream lines(debugOutput);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find(object);
        if (at == std::string::npos) continue;
        at += object.size();
        const auto id = line.find_first_not_of("0123456789", at);
        // The last bracket of the line, so that one inside a quoted title does not end the
        // arguments early.
        const auto close = line.rfind(')');
        if (id == at || id == std::string::npos || line.compare(id, call.size(), call) != 0 || close == std::string::npos ||
            close < id + call.size())
            continue;
        const std::string text = line.substr(id + call.size(), close - id - call.size());
        std::vector<std::string> arguments;
        // "380, 703" gives "380" from 0 to the comma at 3, then "703" from 5. Empty brackets give
        // one empty argument, not none.
        for (std::size_t start = 0; start <= text.size();) {
            const auto comma = text.find(", ", start);
            // Without a further comma the length is far too large, and substr stops at the end of
            // the text.
            arguments.push_back(text.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 2;
        }
        // Overwritten by each later match, which leaves the last one.
        found = arguments;
    }
    return found;
}

}  // namespace pellora::test
