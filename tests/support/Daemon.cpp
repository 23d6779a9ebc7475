/*
 * Runs a helper program as a child process and ends it with the object. The constructor hands the
 * child the write end of a pipe as descriptor 3 and sends its output to a log; announcement reads
 * the first line from that pipe. A negative pid_ means nothing is left to end, so end may be
 * called early and again by the destructor.
 */
#include "support/Daemon.h"

#include "support/Poll.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

extern char** environ;

namespace pellora::test {

Daemon::Daemon(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    announcements_ = pipeFds[0];
    const std::string log = (scratch_ / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The copy at descriptor 3 stays open across the exec, while the pipe's own descriptors are
    // marked close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);

    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Inherited entries that `environment` replaces are left out, so the child does not get
        // the same name twice.
        if (!environment.contains(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this end too, a daemon that died silently would never show as end of
    // file, and announcement would wait out its whole time-out.
    close(pipeFds[1]);
    if (error) {
        // The destructor does not run when the constructor throws, so the read end is closed here.
        close(announcements_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Daemon::~Daemon()
{
    end();
    close(announcements_);
}

void Daemon::end()
{
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    bool ended = waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5),
                           std::chrono::milliseconds(5));
    if (!ended) {
        // SIGTERM gets five seconds to work; SIGKILL cannot be ignored, so the blocking wait after
        // it can finish.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string Daemon::announcement(std::chrono::milliseconds timeout)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos) {
        // Recomputed on each pass, so a line arriving in pieces shares one deadline instead of
        // restarting it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{announcements_, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return {};
        char buffer[256];
        ssize_t count = read(announcements_, buffer, sizeof buffer);
        if (count <= 0) return {};  // it ended, or closed the pipe without a line
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text.substr(0, text.find('\n'));
}

std::string Daemon::output() const
{
    return readFile(scratch_ / "output.txt");
}

}  // namespace pellora::test
