#include "support/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

extern char** environ;

namespace pellora::test {

namespace {

constexpr int kDisplayFd = 3;  // the server writes its display number here
constexpr auto kStartTimeout = std::chrono::seconds(30);

}  // namespace

PrivateXServer::PrivateXServer()
{
    int reported[2];
    if (::pipe2(reported, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, reported[1], kDisplayFd);
    const std::string fd = std::to_string(kDisplayFd);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x1024x24", nullptr};
    const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(reported[1]);
    if (error) {
        ::close(reported[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    // The number, then a line break, once the server accepts clients.
    std::string number;
    pollfd waiting{reported[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[32];
        const ssize_t n = ::read(reported[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reported[0]);
    if (number.find('\n') == std::string::npos) {
        end();
        throw std::runtime_error("Xvfb reported no display");
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

PrivateXServer::~PrivateXServer()
{
    end();
}

void PrivateXServer::end()
{
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace pellora::test
