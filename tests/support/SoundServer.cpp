/*
 * Runs the sound system's command-line clients as child processes and ties each one to the life of
 * a C++ object. A constructor starts its child through one shared helper and keeps the pid. The
 * destructor ends and reaps that child, and a pid of -1 means there is none to end. Children
 * inherit the environment as it stands when they start, so PULSE_SERVER has to be set before the
 * object that should use it is made. Recordings travel through a temporary file that grows while
 * the child writes, so positions and waits are worked out from the file's size.
 */
#include "support/SoundServer.h"

#include "support/Poll.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellora::test {

namespace {

// Takes `args` by value because argv points into these strings, which must stay alive and writable
// until the spawn call returns. A negative `in` gives the child an empty input, and a negative
// `out` leaves it our standard output. Returns -1 when the program cannot be started.
pid_t spawn(std::vector<std::string> args, int in, int out)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not carry close-on-exec, so a descriptor opened with
    // O_CLOEXEC reaches the child as its standard stream and under no other number.
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for `pid` to end within `timeout`; its status, or -1 on time-out.
int waitFor(pid_t pid, std::chrono::milliseconds timeout)
{
    int status = -1;
    waitUntil(
        [&] {
            int raw = 0;
            // With WNOHANG the call gives 0 while the child still runs. Success also reaps the
            // child, so the pid must not be waited for or signalled afterwards.
            if (waitpid(pid, &raw, WNOHANG) != pid) return false;
            // Both forms are zero or more, which keeps -1 free to mean a time-out: exit code 3
            // gives 3, and death by SIGTERM (15) gives 143.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        timeout, std::chrono::milliseconds(5));
    return status;
}

void end(pid_t pid)
{
    // kill() reads 0 as our own process group and -1 as every process we may signal, so a child
    // that never started must stop here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (waitFor(pid, std::chrono::seconds(5)) < 0) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so a wait without time limit is enough to reap the child.
        waitpid(pid, nullptr, 0);
    }
}

// The size of `T` sets the width of the field in the file, so callers name the type explicitly.
// Bytes go out in the host's order, and WAV fields are little-endian.
template <typename T>
void put(std::ofstream& out, T value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

SourceRecording::SourceRecording(const std::string& source, int rate, std::chrono::milliseconds latency) : rate_(rate)
{
    // mkstemp replaces the X's in place, so `pattern` holds the real file name after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellora-recording-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    file_ = pattern;
    // The processing time is half the latency but at least 1 ms: 10 ms gives 5, while 1 ms would
    // give 0 and is raised to 1.
    pid_ = spawn({"parec", "-d", source, "--raw", "--format=float32le", "--rate=" + std::to_string(rate),
                  "--channels=1", "--latency-msec=" + std::to_string(latency.count()),
                  "--process-time-msec=" + std::to_string(std::max<long>(latency.count() / 2, 1))},
                 -1, fd);
    // The child writes through its own duplicate, so ours is no longer needed.
    close(fd);
}

SourceRecording::~SourceRecording()
{
    // The writer has to be gone before its file is removed.
    end(pid_);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

std::size_t SourceRecording::frames() const
{
    std::error_code error;
    auto size = std::filesystem::file_size(file_, error);
    // One mono frame is one 4-byte float. The division drops a frame that is only partly written,
    // so 4099 bytes count as 1024 frames. A file that cannot be examined counts as empty.
    return error ? 0 : size / sizeof(float);
}

bool SourceRecording::waitForFrames(std::size_t count, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return frames() >= count; }, timeout, std::chrono::milliseconds(2));
}

bool SourceRecording::waitUntilRecording(std::chrono::milliseconds timeout)
{
    return waitForFrames(1, timeout);
}

std::vector<float> SourceRecording::finish()
{
    // Ending the child first fixes the file's size, so the buffer sized by frames() matches what
    // is then read. The pid is cleared so that the destructor does not signal a process already
    // reaped.
    end(pid_);
    pid_ = -1;
    std::ifstream in(file_, std::ios::binary);
    std::vector<float> samples(frames());
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

SinkFeed::SinkFeed(const std::filesystem::path& wav, const std::string& sink)
{
    // A generous latency keeps the feed whole on a busy machine.
    pid_ = spawn({"paplay", "-d", sink, "--latency-msec=200", wav.string()}, -1, -1);
}

SinkFeed::~SinkFeed()
{
    end(pid_);
}

bool SinkFeed::waitDone(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) return false;
    int status = waitFor(pid_, timeout);
    // On a time-out the pid is kept, so the caller can wait again or leave the destructor to end
    // the child.
    if (status < 0) return false;
    // The child has been reaped and its pid may be reused, so it is forgotten. A later call then
    // answers false, even after a success.
    pid_ = -1;
    return status == 0;
}

void writeWav(const std::filesystem::path& path, std::span<const float> samples, int rate, int channels)
{
    std::ofstream out(path, std::ios::binary);
    // Size of the data in bytes, held in 32 bits as the format demands. 480 samples give 1920, and
    // the RIFF size below becomes 1956: the 44-byte header without its first 8 bytes, plus the
    // data.
    auto bytes = static_cast<uint32_t>(samples.size() * sizeof(float));
    out.write("RIFF", 4);
    put<uint32_t>(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put<uint32_t>(out, 16);
    put<uint16_t>(out, 3);  // IEEE float
    put<uint16_t>(out, static_cast<uint16_t>(channels));
    put<uint32_t>(out, static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 384000 and 8.
    put<uint32_t>(out, static_cast<uint32_t>(rate * channels * 4));
    put<uint16_t>(out, static_cast<uint16_t>(channels * 4));
    put<uint16_t>(out, 32);
    out.write("data", 4);
    put<uint32_t>(out, bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

std::chrono::microseconds configuredLatency(const std::string& sink)
{
    // "pactl list sinks" prints, per sink, "Name: <sink>" and later
    // "Latency: <n> usec, configured <n> usec".
    std::string listing;
    if (FILE* pipe = popen("pactl list sinks 2>/dev/null", "r")) {
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) listing.append(buffer, n);
        pclose(pipe);
    }
    // The newline in the search text keeps "speaker" from matching a sink whose name merely starts
    // that way.
    auto at = listing.find("Name: " + sink + "\n");
    if (at == std::string::npos) return {};
    // The search begins at this sink's own entry. If "Latency: " is missing, the inner find gives
    // npos, the outer one starts there and fails too, and the result is zero.
    at = listing.find("configured ", listing.find("Latency: ", at));
    if (at == std::string::npos) return {};
    // atoll stops at the first character that is no digit, so the " usec" after the number does no
    // harm.
    return std::chrono::microseconds(std::atoll(listing.c_str() + at + std::strlen("configured ")));
}

ShortLatency::ShortLatency(std::chrono::milliseconds latency, const std::string& sink)
{
    // /dev/zero never runs out, so the stream lasts until the child is ended, and zero samples are
    // silence in s16le.
    int zeros = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    pid_ = spawn({"pacat", "-d", sink, "--latency-msec=" + std::to_string(latency.count()), "--raw",
                  "--format=s16le", "--rate=48000", "--channels=1"},
                 zeros, -1);
    close(zeros);
    // In force once the sink has taken the stream's latency as its own.
    waitUntil([&] { return configuredLatency(sink) <= latency; }, std::chrono::seconds(10), std::chrono::milliseconds(20));
}

ShortLatency::~ShortLatency()
{
    end(pid_);
}

PrivateSoundServer::PrivateSoundServer(bool withDevices)
{
    int input[2], output[2];
    // Close-on-exec matters here: a child holding a copy of the input pipe's write end would keep
    // `cat` from ever seeing end of file.
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    std::vector<std::string> args{PELLORA_WITH_PULSE};
    if (!withDevices) args.push_back("--no-devices");
    // The wrapper runs until its command ends: a reader of our pipe that ends
    // when we close it.
    args.insert(args.end(), {"sh", "-c", "echo \"$PULSE_SERVER $PELLORA_PULSE_PID\"; exec cat >/dev/null"});
    wrapper_ = spawn(args, input[0], output[1]);
    close(input[0]);
    // With our copy of the write end closed, the read loop below gets end of file if the wrapper
    // dies before it prints its line, instead of blocking.
    close(output[1]);
    stdin_ = input[1];
    std::string line;
    char c;
    while (read(output[0], &c, 1) == 1 && c != '\n') line += c;
    close(output[0]);
    // The line holds the address, a space and the server's pid: "addr 4321" splits at 4 into
    // "addr" and 4321. Without a space, the address stays empty to show that the start failed.
    auto space = line.find(' ');
    if (space == std::string::npos) return;
    address_ = line.substr(0, space);
    server_ = static_cast<pid_t>(std::atoi(line.c_str() + space + 1));
}

PrivateSoundServer::~PrivateSoundServer()
{
    // Closing the pipe ends `cat` and with it the wrapped command, so the wrapper can finish by
    // itself. Signals are used only if that takes more than 10 s.
    if (stdin_ >= 0) close(stdin_);
    if (wrapper_ > 0 && waitFor(wrapper_, std::chrono::seconds(10)) < 0) end(wrapper_);
}

void PrivateSoundServer::kill()
{
    // Only the server is hit; the wrapper stays until the destructor. The test for a positive pid
    // matters because atoi gives 0 for text without a number, and kill() would take that as our
    // own process group.
    if (server_ > 0) ::kill(server_, SIGKILL);
    server_ = -1;
}

ServerOverride::ServerOverride(const std::string& address)
{
    // The value is copied because setenv may invalidate the pointer getenv returned. `had_` tells
    // a variable that was unset from one that was empty, so the destructor can restore either.
    // Nested overrides must end in reverse order.
    if (const char* current = std::getenv("PULSE_SERVER")) {
        had_ = true;
        previous_ = current;
    }
    setenv("PULSE_SERVER", address.c_str(), 1);
}

ServerOverride::~ServerOverride()
{
    if (had_) setenv("PULSE_SERVER", previous_.c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

}  // namespace pellora::test
