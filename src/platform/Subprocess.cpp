/*
 * Spawns a program directly from an argument list, watches it through a process descriptor up to a
 * time limit, and kills it if it is still running. Watching and reaping are separate steps: the
 * first only learns that the child ended, the second collects its status and leaves no zombie
 * behind.
 */
#include "platform/Subprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellora::subprocess {

namespace {

int statusOf(int raw)
{
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // A child ended by SIGKILL, signal 9, gives 137, as a shell would report it.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 128;
}

Result<int> reap(pid_t pid)
{
    int raw = 0;
    // A signal handled by this process can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return errnoError(errno, "waitpid");
    }
    return statusOf(raw);
}

// Waits for `pid` to end or `timeout` to pass; true when it ended. Without
// process descriptors (an old kernel) it waits without a limit.
bool waitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    // The descriptor becomes readable once the process ends, which lets poll wait with a limit.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
        // Computed anew each round, so interruptions do not lengthen the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd item{.fd = fd, .events = POLLIN, .revents = 0};
        int ready = poll(&item, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            ended = true;
            break;
        }
        if (ready < 0 && errno != EINTR) {
            ended = true;  // cannot watch it: fall back to waiting without a limit
            break;
        }
    }
    close(fd);
    return ended;
}

}  // namespace

Result<int> run(const RunParams& params)
{
    std::vector<std::string> words{params.program.string()};
    words.insert(words.end(), params.arguments.begin(), params.arguments.end());
    std::vector<char*> argv;
    // These pointers lead into `words`, which must not change until the spawn is done.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error code instead of setting errno.
    if (failed != 0) return errnoError(failed, "posix_spawn " + params.program.string());

    // The kill has to come before the reaping: an unreaped child keeps its process number, so the
    // signal cannot reach another process.
    if (!waitForExit(pid, params.timeout)) kill(pid, SIGKILL);
    return reap(pid);
}

}  // namespace pellora::subprocess
