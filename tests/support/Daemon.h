#pragma once
// A server program the test runs beside the application for the life of the
// object: a session bus, an X server, a Wayland compositor.

#include "support/TempDir.h"

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

class Daemon {
public:
    // Starts `argv` (its program found on PATH) in the test's environment
    // with `environment` added. Its standard output and error go to a log;
    // its file descriptor 3 is a pipe to `announcement`.
    explicit Daemon(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {});
    ~Daemon();  // ends it, if it still runs
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The first line it writes to its file descriptor 3 (the address or the
    // display number it took), without the line break; empty when it wrote
    // none within `timeout`.
    std::string announcement(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // What it wrote to its standard output and error so far, for failure messages.
    std::string output() const;
    // Ends it and waits until it is gone.
    void end();

private:
    TempDir scratch_;
    pid_t pid_ = -1;
    int announcements_ = -1;
};

}  // namespace pellora::test
