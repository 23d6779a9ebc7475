// CPU spent per second of microphone audio: our capture with conversion to
// 16 kHz mono, our capture alone, the conversion alone, and two bare readers
// of the same source measured in the same run (parec writing to nothing, and
// a pa_simple read loop). Run beside a private sound server: see run.sh.
#include "platform/AudioCapture.h"
#include "platform/AudioConverter.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace pellora;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void report(const char* name, double cpu, double audioSeconds)
{
    std::printf("%-34s %8.2f ms CPU per second of audio  (%.2f s CPU for %.1f s)\n", name,
                1000 * cpu / audioSeconds, cpu, audioSeconds);
    std::fflush(stdout);
}

struct Measure {
    double cpu;
    double audio;
};

// Our capture for `seconds` of audio, each buffer converted when `convert`.
Measure ours(const AudioFormat& format, double seconds, bool convert)
{
    auto made = AudioConverter::make(format);
    if (!made) std::exit(1);
    auto& converter = *made.value();
    std::vector<float> converted;
    converted.reserve(static_cast<std::size_t>(seconds * 16000) + 65536);
    std::mutex lock;
    std::condition_variable done;
    std::size_t frames = 0;
    const auto wanted = static_cast<std::size_t>(seconds * format.sampleRate);

    AudioCapture capture;
    // Counted from the first buffer on: the monitor behind the test
    // microphone may take seconds to start.
    double before = 0;
    auto started = capture.start(format, [&](const float* samples, std::size_t count) {
        if (frames == 0) before = cpuSeconds(RUSAGE_SELF);
        if (convert) (void)converter.convert(samples, count, converted);
        std::lock_guard guard(lock);
        frames += count;
        if (frames >= wanted + 4096) done.notify_all();
    });
    if (!started) {
        std::fprintf(stderr, "capture: %s\n", started.error().message.c_str());
        std::exit(1);
    }
    {
        std::unique_lock guard(lock);
        done.wait(guard, [&] { return frames >= wanted + 4096; });
    }
    double cpu = cpuSeconds(RUSAGE_SELF) - before;
    capture.stop();
    return {cpu, static_cast<double>(frames - 4096) / format.sampleRate};
}

Measure conversionAlone(const AudioFormat& format, double seconds)
{
    auto made = AudioConverter::make(format);
    if (!made) std::exit(1);
    std::vector<float> input(4096 * static_cast<std::size_t>(format.channels));
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(seconds * 16000) + 65536);
    auto buffers = static_cast<std::size_t>(seconds * format.sampleRate / 4096);
    double before = cpuSeconds(RUSAGE_SELF);
    for (std::size_t i = 0; i < buffers; ++i) (void)made.value()->convert(input.data(), 4096, out);
    return {cpuSeconds(RUSAGE_SELF) - before, static_cast<double>(buffers * 4096) / format.sampleRate};
}

// parec reading the default source into nothing, for `seconds` of wall time.
Measure bareParec(const AudioFormat& format, double seconds)
{
    std::string rate = "--rate=" + std::to_string(format.sampleRate);
    std::string channels = "--channels=" + std::to_string(format.channels);
    std::vector<std::string> args{"parec", "--raw", "--format=float32le", rate, channels};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    double before = cpuSeconds(RUSAGE_CHILDREN);
    if (posix_spawnp(&pid, "parec", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // parec's first seconds may be spent waiting for the monitor, which
    // costs nothing: counting wall time charges it a little less per second.
    return {cpuSeconds(RUSAGE_CHILDREN) - before, seconds};
}

// A plain blocking reader on the simple interface, in this process.
Measure bareSimple(const AudioFormat& format, double seconds)
{
    pa_sample_spec wanted{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(format.sampleRate), static_cast<uint8_t>(format.channels)};
    int error = 0;
    pa_simple* reader = pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, nullptr, "bare", &wanted, nullptr, nullptr, &error);
    if (!reader) {
        std::fprintf(stderr, "pa_simple: %s\n", pa_strerror(error));
        std::exit(1);
    }
    std::vector<float> buffer(4096 * static_cast<std::size_t>(format.channels));
    // First buffer outside the count, as for our capture.
    pa_simple_read(reader, buffer.data(), buffer.size() * sizeof(float), &error);
    auto buffers = static_cast<std::size_t>(seconds * format.sampleRate / 4096);
    double before = cpuSeconds(RUSAGE_SELF);
    for (std::size_t i = 0; i < buffers; ++i)
        if (pa_simple_read(reader, buffer.data(), buffer.size() * sizeof(float), &error) < 0) break;
    double cpu = cpuSeconds(RUSAGE_SELF) - before;
    pa_simple_free(reader);
    return {cpu, static_cast<double>(buffers * 4096) / format.sampleRate};
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    AudioCapture probe;
    auto format = probe.inputFormat();
    if (!format) {
        std::fprintf(stderr, "%s\n", format.error().message.c_str());
        return 1;
    }
    std::printf("microphone: %d Hz, %d channels; %.0f s per measure\n", format.value().sampleRate,
                format.value().channels, seconds);
    auto a = bareParec(format.value(), seconds);
    report("bare: parec > /dev/null", a.cpu, a.audio);
    auto b = bareSimple(format.value(), seconds);
    report("bare: pa_simple_read loop", b.cpu, b.audio);
    auto c = ours(format.value(), seconds, false);
    report("ours: capture only", c.cpu, c.audio);
    auto d = ours(format.value(), seconds, true);
    report("ours: capture + conversion", d.cpu, d.audio);
    auto e = conversionAlone(format.value(), seconds);
    report("ours: conversion alone", e.cpu, e.audio);
    std::printf("ratio capture+conversion / pa_simple: %.2f, / parec: %.2f\n", d.cpu / d.audio / (b.cpu / b.audio),
                d.cpu / d.audio / (a.cpu / a.audio));
    return 0;
}
