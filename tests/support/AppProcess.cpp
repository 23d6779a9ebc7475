/*
 * Starts the application as a child process in a home folder given by the test, and follows it
 * until it exits or is killed. The constructor makes the folders, builds an environment from a
 * filtered copy of the parent's and passes it to spawn, which sends the child's output to a log
 * inside that home. Waiting, signalling and destruction share status_: once it holds a value the
 * child has been reaped and its pid is no longer used. The recorder functions write a handler
 * script, its desktop entry and a defaults list into such a home.
 */
#include "support/AppProcess.h"

#include "support/Poll.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace pellora::test {

namespace fs = std::filesystem;

namespace {

// `env` is the child's whole environment; nothing of the parent's is added to it. argv[0] is taken
// as a path, since posix_spawn does not search PATH.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added, so standard error becomes a copy of the log
    // opened just above and both streams append to one file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args, envp;
    // The pointers borrow the strings of `argv` and `env`, which outlive the call; both arrays
    // must end in a null pointer.
    for (auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, and `pid` is meaningful only when that is zero.
    if (error) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// The parent's environment without anything that would let the application
// see the developer's own home, bus or settings.
std::map<std::string, std::string> cleanEnvironment()
{
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        std::string name = text.substr(0, equals);
        if (name == "HOME" || name.starts_with("XDG_") || name.starts_with("DBUS_") || name.starts_with("PELLORA_"))
            continue;
        // Only the first '=' separates, so "A=b=c" gives the name A and the value "b=c".
        env[name] = text.substr(equals + 1);
    }
    return env;
}

}  // namespace

fs::path appBinary()
{
    return PELLORA_APP_BINARY;
}

namespace {

// A recorder program registered as the default handler of `types`, appending
// what it is asked to open (`field`: %u for URLs, %f for files) to `log`.
fs::path installRecorder(const fs::path& home, const std::string& name, const std::string& field,
                         const std::vector<std::string>& types)
{
    fs::path log = home / ("opened-" + name + ".txt");
    fs::path recorder = home / ("record-" + name + ".sh");
    fs::create_directories(home / ".local/share/applications");
    fs::create_directories(home / ".config");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::string entry = "pellora-test-" + name + ".desktop";
    std::ofstream desktop(home / ".local/share/applications" / entry);
    desktop << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " " << field
            << "\nMimeType=";
    for (const auto& type : types) desktop << type << ";";
    desktop << "\n";
    // Append mode keeps what an earlier call wrote, so URL and file recorders can share one home;
    // their differing names keep the scripts and logs apart.
    std::ofstream defaults(home / ".config/mimeapps.list", std::ios::app);
    defaults << "[Default Applications]\n";
    for (const auto& type : types) defaults << type << "=" << entry << "\n";
    return log;
}

}  // namespace

fs::path recordOpenedURLs(const fs::path& home, const std::vector<std::string>& schemes)
{
    std::vector<std::string> types;
    // "https" becomes "x-scheme-handler/https", the content type under which a desktop looks up
    // the handler of a URL scheme.
    for (const auto& scheme : schemes) types.push_back("x-scheme-handler/" + scheme);
    return installRecorder(home, "urls", "%u", types);
}

fs::path recordOpenedFiles(const fs::path& home, const std::vector<std::string>& types)
{
    return installRecorder(home, "files", "%f", types);
}

// daemon_ is declared before address_ and so is already running here; the call blocks until the
// address arrives or the default time-out passes.
DbusSession::DbusSession() : address_(daemon_.announcement())
{
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address: " + daemon_.output());
}

AppProcess::AppProcess(const AppOptions& options) : log_(options.home / "app-output.txt")
{
    fs::create_directories(options.home / ".local/share");
    fs::create_directories(options.home / ".config");
    fs::create_directories(options.home / "run");
    // The XDG rules want the runtime folder accessible to its owner alone.
    fs::permissions(options.home / "run", fs::perms::owner_all);

    auto env = cleanEnvironment();
    env["HOME"] = options.home.string();
    env["XDG_DATA_HOME"] = (options.home / ".local/share").string();
    env["XDG_CONFIG_HOME"] = (options.home / ".config").string();
    env["XDG_CACHE_HOME"] = (options.home / ".cache").string();
    env["XDG_RUNTIME_DIR"] = (options.home / "run").string();
    // With no bus address and no X11 autolaunch the application finds no session bus at all.
    env["DBUS_SESSION_BUS_ADDRESS"] = options.sessionBus.value_or("disabled:");
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus to start for a test
    env["LANG"] = "C.UTF-8";  // the system log writes Chinese as such only in a UTF-8 locale
    if (options.resources) env["PELLORA_RESOURCES"] = options.resources->string();
    // Applied last, so a test can replace any value set above, LANG or HOME included.
    for (auto& [name, value] : options.environment) env[name] = value;

    std::vector<std::string> entries;
    for (auto& [name, value] : env) entries.push_back(name + "=" + value);
    pid_ = spawn({appBinary().string()}, entries, log_);
}

AppProcess::~AppProcess()
{
    // A reaped pid may already belong to another process, so it is killed only while status_ is
    // empty. The blocking wait then leaves no zombie behind.
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> AppProcess::waitExit(std::chrono::milliseconds timeout)
{
    waitUntil(
        [&] {
            int raw = 0;
            // A child can be reaped only once, so the result is kept and later calls skip waitpid.
            // Exit code 3 gives 3; death by SIGKILL gives 128 + 9 = 137.
            if (!status_ && waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_.has_value();
        },
        timeout);
    // Still empty after a time-out; the child runs on and the caller may wait again.
    return status_;
}

void AppProcess::signal(int number)
{
    if (!status_) kill(pid_, number);
}

std::string AppProcess::output() const
{
    return readFile(log_);
}

}  // namespace pellora::test
