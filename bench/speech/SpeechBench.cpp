// Speech output against its libraries called bare, in one run:
//   first sample: from the request to speak to the first samples handed to
//     the sound server (ours: to the start notification, which follows the
//     hand-over of the first chunk to the player), offline and system voice;
//   real-time factor: seconds of audio synthesised per second of work, of the
//     offline voice (ours from its log line; the bare one without playing).
// The baseline is bare_speech, built beside this program.
//
//   bench/speech/run.sh [runs]   (a private sound server, the tiny model)

#include "platform/Dispatch.h"
#include "platform/SystemSynthesizer.h"
#include "services/KittenTts.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace pellora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string text = "Hello world. This is a test of reading aloud, sentence by sentence.";

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Speaks `runs` times, each to its end; the milliseconds to each start.
template <class Speak>
std::vector<double> timeToStart(int runs, Speak speak)
{
    std::vector<double> firsts;
    for (int i = 0; i < runs; ++i) {
        bool done = false;
        double first = -1;
        auto start = Clock::now();
        speak([&] { first = msSince(start); }, [&] { done = true; });
        dispatch::runMainUntil([&] { return done; }, 30s);
        firsts.push_back(first);
    }
    return firsts;
}

std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const fs::path model = PELLORA_TINY_KITTEN_DIR;
    test::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    dispatch::adoptMainThread();

    auto kitten = KittenTts::create({{model}, KittenTts::defaultSetup().checker, data / "verdicts.json"});
    if (!kitten) {
        std::fprintf(stderr, "speech_bench: the model did not load\n");
        return 1;
    }
    auto oursKitten = timeToStart(runs, [&](auto onStart, auto onFinish) { kitten->speak(text, 0, 1.0f, onStart, onFinish); });
    std::vector<double> oursRtf;
    {
        std::ifstream log(data / "Pellora" / "tts_log.txt");
        // "朗读完成：… 样本=<samples> 用时=<ms> ms"
        for (std::string line; std::getline(log, line);) {
            double samples = 0, ms = 0;
            auto at = line.find("样本=");
            if (at == std::string::npos ||
                std::sscanf(line.c_str() + at, "样本=%lf 用时=%lf ms", &samples, &ms) != 2 || ms <= 0)
                continue;
            oursRtf.push_back(samples / kitten->sampleRate() / (ms / 1000));
        }
    }
    kitten.reset();

    SystemSynthesizer synth;
    std::function<void()> started, finished;
    synth.onStart = [&](std::int64_t) { started(); };
    synth.onFinish = [&](std::int64_t) { finished(); };
    auto oursSystem = timeToStart(runs, [&](auto onStart, auto onFinish) {
        started = onStart;
        finished = onFinish;
        synth.speak({.text = text, .voice = "en-us+f3"});
    });

    fs::path bare = fs::read_symlink("/proc/self/exe").parent_path() / "bare_speech";
    auto baseline = nlohmann::json::parse(
        run("'" + bare.string() + "' '" + model.string() + "' '" + text + "' " + std::to_string(runs)), nullptr, false);
    if (!baseline.is_object()) {
        std::fprintf(stderr, "speech_bench: the baseline gave no result\n");
        return 1;
    }
    auto values = [](const nlohmann::json& list) { return list.get<std::vector<double>>(); };
    double bareKitten = median(values(baseline["kittenFirstMs"])), bareEspeak = median(values(baseline["espeakFirstMs"]));

    std::printf("speech output, %d runs each, medians (tiny Kitten model at %s)\n", runs, model.c_str());
    std::printf("  first sample, offline voice: ours %.1f ms, bare %.1f ms, ratio %.2f\n", median(oursKitten), bareKitten,
                median(oursKitten) / bareKitten);
    std::printf("  first sample, system voice:  ours %.1f ms, bare %.1f ms, ratio %.2f\n", median(oursSystem), bareEspeak,
                median(oursSystem) / bareEspeak);
    std::printf("  real-time factor, offline voice: ours %.0fx, bare %.0fx, ratio %.2f\n", median(oursRtf),
                baseline["kittenRtf"].get<double>(), median(oursRtf) / baseline["kittenRtf"].get<double>());
    std::printf("  real-time factor, espeak bare: %.0fx\n", baseline["espeakRtf"].get<double>());
    return 0;
}
