#pragma once
// Runs the real application as a separate process for end-to-end tests: a
// private home folder, the test's resource folder and the test's X display.

#include "support/Daemon.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pellora::test {

// A private D-Bus session bus for the life of the object.
class DbusSession {
public:
    DbusSession();
    const std::string& address() const { return address_; }

private:
    Daemon daemon_{{"dbus-daemon", "--session", "--nofork", "--print-address=3"}};
    std::string address_;
};

struct AppOptions {
    std::filesystem::path home;                    // becomes HOME; XDG folders live below it
    std::optional<std::filesystem::path> resources;  // PELLORA_RESOURCES
    std::optional<std::string> sessionBus;         // DBUS_SESSION_BUS_ADDRESS; none: no bus at all
    std::map<std::string, std::string> environment;  // anything else
};

class AppProcess {
public:
    explicit AppProcess(const AppOptions& options);
    ~AppProcess();  // kills the process if it still runs
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + signal number when killed), or none on time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    void signal(int number);
    // Everything the process wrote to its standard output and error so far.
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path log_;
};

// Makes a small recorder the desktop's default handler for URLs of `schemes`
// of the user at `home`, as the application sees it; returns the file to
// which it appends each URL it is asked to open, one per line.
std::filesystem::path recordOpenedURLs(const std::filesystem::path& home,
                                       const std::vector<std::string>& schemes = {"http", "https", "mailto"});

// The same for the files of the given content types (image/png, ...), which
// the recorder is asked to open by path; the file it appends them to.
std::filesystem::path recordOpenedFiles(const std::filesystem::path& home, const std::vector<std::string>& types);

// The application binary built alongside the tests.
std::filesystem::path appBinary();

}  // namespace pellora::test
