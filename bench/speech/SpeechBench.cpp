// Speech output against its libraries called bare, in one run, for a short
// and a longer text:
//   first sample: from the request to speak to the first samples handed to
//     the sound server (ours: to the start notification, which follows the
//     hand-over of the first chunk to the player), offline and system voice;
//   end of speech: from that first sample to the end being reported (ours:
//     the start notification to the finish notification; bare: the first
//     write to the end of the server's drain of the same samples);
//   real-time factor: seconds of audio synthesised per second of work, of the
//     offline voice on a text long enough for its log's whole milliseconds
//     (ours from its log lines; the bare one without playing).
// The baseline is bare_speech, built beside this program. Goal for the end of
// speech: at most 1.1 times the drain plus 50 ms.
//
//   bench/speech/run.sh [runs]   (a private sound server, the tiny model;
//                                 idle and with two cores kept busy)

#include "platform/Dispatch.h"
#include "platform/SystemSynthesizer.h"
#include "services/KittenTts.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace pellora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> texts = {"Hi.", "Hello world. This is a test of reading aloud, sentence by sentence."};

std::string longText()
{
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore. "
                "Peter Piper picked a peck of pickled peppers. ";
    return text;
}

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

struct Timings {
    std::vector<double> firstMs;  // request to start
    std::vector<double> endMs;    // start to finish
};

// Speaks `runs` times, each to its end.
template <class Speak>
Timings speakRuns(int runs, Speak speak)
{
    Timings timings;
    for (int i = 0; i < runs; ++i) {
        bool done = false;
        auto request = Clock::now();
        Clock::time_point started;
        speak(
            [&] {
                started = Clock::now();
                timings.firstMs.push_back(std::chrono::duration<double, std::milli>(started - request).count());
            },
            [&] {
                timings.endMs.push_back(msSince(started));
                done = true;
            });
        if (!dispatch::runMainUntil([&] { return done; }, 60s)) std::fprintf(stderr, "speech_bench: no end within 60 s\n");
    }
    return timings;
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

// Real-time factors from the offline voice's log lines
// ("朗读完成：… 样本=<samples> 用时=<ms> ms").
std::vector<double> loggedRtf(const fs::path& log, int sampleRate)
{
    std::vector<double> factors;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Not sscanf: its matching of the Chinese words depends on the locale.
        auto samplesAt = line.find("样本="), msAt = line.find("用时=");
        if (samplesAt == std::string::npos || msAt == std::string::npos) continue;
        double samples = std::strtod(line.c_str() + samplesAt + std::strlen("样本="), nullptr);
        double ms = std::strtod(line.c_str() + msAt + std::strlen("用时="), nullptr);
        if (ms > 0) factors.push_back(samples / sampleRate / (ms / 1000));
    }
    return factors;
}

std::vector<double> values(const nlohmann::json& list)
{
    return list.is_array() ? list.get<std::vector<double>>() : std::vector<double>{};
}

void report(const char* voice, const Timings& ours, const nlohmann::json& bare)
{
    double first = median(ours.firstMs), bareFirst = median(values(bare["firstMs"]));
    double end = median(ours.endMs), drain = median(values(bare["endMs"]));
    double worst = ours.endMs.empty() ? 0 : *std::max_element(ours.endMs.begin(), ours.endMs.end());
    std::printf("    %-14s first sample: ours %6.1f ms, bare %6.1f ms | end of speech: ours %6.0f ms (worst %6.0f), "
                "drain %6.0f ms, audio %5.0f ms, ratio %.2f, goal %s\n",
                voice, first, bareFirst, end, worst, drain, bare.value("audioMs", 0.0), drain > 0 ? end / drain : 0,
                end <= 1.1 * drain + 50 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    const fs::path model = PELLORA_TINY_KITTEN_DIR;
    test::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    dispatch::adoptMainThread();
    const fs::path bare = fs::read_symlink("/proc/self/exe").parent_path() / "bare_speech";

    std::printf("speech output, %d runs each, medians (tiny Kitten model at %s)\n", runs, model.c_str());
    for (const auto& text : texts) {
        auto kitten = KittenTts::create({{model}, KittenTts::defaultSetup().checker, data / "verdicts.json"});
        if (!kitten) {
            std::fprintf(stderr, "speech_bench: the model did not load\n");
            return 1;
        }
        auto oursKitten = speakRuns(runs, [&](auto onStart, auto onFinish) { kitten->speak(text, 0, 1.0f, onStart, onFinish); });
        kitten.reset();

        // Released before the baseline plays: a stream left open would keep
        // the sink's latency short for the baseline's streams.
        Timings oursSystem;
        {
            SystemSynthesizer synth;
            std::function<void()> started, finished;
            synth.onStart = [&](std::int64_t) { started(); };
            synth.onFinish = [&](std::int64_t) { finished(); };
            oursSystem = speakRuns(runs, [&](auto onStart, auto onFinish) {
                started = onStart;
                finished = onFinish;
                synth.speak({.text = text, .voice = "en-us+f3"});
            });
        }

        auto baseline = nlohmann::json::parse(
            run("'" + bare.string() + "' '" + model.string() + "' '" + text + "' " + std::to_string(runs)), nullptr, false);
        if (!baseline.is_object()) {
            std::fprintf(stderr, "speech_bench: the baseline gave no result\n");
            return 1;
        }
        std::printf("  \"%s\"\n", text.c_str());
        report("offline voice", oursKitten, baseline["kitten"]);
        report("system voice", oursSystem, baseline["espeak"]);
    }
    // The real-time factor: synthesis ends long before the speech has been
    // heard, so each utterance is stopped once its log line is written.
    auto kitten = KittenTts::create({{model}, KittenTts::defaultSetup().checker, data / "verdicts.json"});
    const fs::path log = data / "Pellora" / "tts_log.txt";
    fs::remove(log);
    for (int i = 0; i < runs; ++i) {
        kitten->speak(longText(), 0, 1.0f, [] {}, [] {});
        dispatch::runMainUntil([&] { return loggedRtf(log, kitten->sampleRate()).size() > static_cast<std::size_t>(i); }, 60s);
        kitten->stop();
    }
    auto oursRtf = loggedRtf(log, kitten->sampleRate());
    kitten.reset();
    auto bareRtf = nlohmann::json::parse(run("'" + bare.string() + "' '" + model.string() + "' '" + longText() + "' 0"), nullptr, false);
    std::printf("  real-time factor, offline voice: ours %.0fx, bare %.0fx\n", median(oursRtf),
                bareRtf.is_object() ? bareRtf["kitten"].value("rtf", 0.0) : 0.0);
    return 0;
}
