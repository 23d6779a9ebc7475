// The baseline for speech_bench: the two speech libraries called directly,
// writing to PulseAudio with the simple API and waiting on its drain, nothing
// of the application in between. Each synthesis plays on a stream of its own
// that asks for the same 100 ms of target latency as the application's player,
// which opens one for each utterance too (as paplay does for each file).
// Prints one JSON line:
//   {"kitten": {"firstMs":[...], "endMs":[...], "audioMs":x, "rtf":x},
//    "espeak": {...}}
// firstMs: from the request to the first sample handed to the server;
// endMs: from that first sample to the end of pa_simple_drain (the server has
// played everything); audioMs: the length of the speech; rtf: seconds of
// speech synthesised per second of work, without playing (median of three).
//
//   bare_speech MODEL_DIR TEXT RUNS   (RUNS 0: the real-time factor only)

#include "services/SherpaOnnx.h"

#include <espeak-ng/speak_lib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pa_simple* openStream(int rate)
{
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100000, &spec));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* stream =
        pa_simple_new(nullptr, "bare_speech", PA_STREAM_PLAYBACK, nullptr, "speech", &spec, nullptr, &attributes, &error);
    if (!stream) std::fprintf(stderr, "bare_speech: %s\n", pa_strerror(error));
    return stream;
}

// One synthesis, played as it comes (stream) or only counted (no stream).
struct Run {
    pa_simple* stream = nullptr;
    Clock::time_point start;
    Clock::time_point firstAt;
    double firstMs = -1;
    std::size_t samples = 0;

    void chunk(const float* data, std::size_t count)
    {
        samples += count;
        if (!stream) return;
        if (firstMs < 0) {
            firstAt = Clock::now();
            firstMs = msSince(start);
        }
        pa_simple_write(stream, data, count * sizeof(float), nullptr);
    }
};

// `runs` played syntheses and one more unplayed, as `synthesize` makes them.
nlohmann::json measure(int rate, int runs, const std::function<void(Run&)>& synthesize)
{
    nlohmann::json out;
    for (int i = 0; i < runs; ++i) {
        Run run{nullptr, Clock::now()};
        run.stream = openStream(rate);
        if (!run.stream) break;
        synthesize(run);
        pa_simple_drain(run.stream, nullptr);
        out["firstMs"].push_back(run.firstMs);
        out["endMs"].push_back(msSince(run.firstAt));
        out["audioMs"] = 1000.0 * static_cast<double>(run.samples) / rate;
        pa_simple_free(run.stream);
    }
    // The median of three, the first of which also warms the library up.
    std::vector<double> factors;
    for (int i = 0; i < 3; ++i) {
        Run run{nullptr, Clock::now()};
        synthesize(run);
        factors.push_back(static_cast<double>(run.samples) / rate / (msSince(run.start) / 1000));
    }
    std::sort(factors.begin(), factors.end());
    out["rtf"] = factors[1];
    return out;
}

std::int32_t onKittenChunk(const float* samples, std::int32_t count, float, void* arg)
{
    static_cast<Run*>(arg)->chunk(samples, static_cast<std::size_t>(count));
    return 1;
}

Run* espeakRun = nullptr;
int onEspeakChunk(short* wav, int count, espeak_EVENT*)
{
    if (!wav || count < 1) return 0;
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(wav[i]) / 32768.0f;
    espeakRun->chunk(samples.data(), samples.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    const std::string dir = argv[1], text = argv[2];
    const int runs = std::atoi(argv[3]);
    nlohmann::json out;

    // Kitten through sherpa-onnx, configured as the application configures it.
    std::string model = dir + "/model.fp32.onnx", voices = dir + "/voices.bin", tokens = dir + "/tokens.txt",
                data = dir + "/espeak-ng-data";
    SherpaTtsConfig config;
    std::memset(&config, 0, sizeof config);
    config.model.kitten = {model.c_str(), voices.c_str(), tokens.c_str(), data.c_str(), 1.0f};
    config.model.num_threads = 2;
    config.model.provider = "cpu";
    config.max_num_sentences = 1;
    const SherpaOnnxOfflineTts* tts = SherpaOnnxCreateOfflineTts(&config);
    if (!tts) return 1;
    SherpaGenerationConfig generation;
    std::memset(&generation, 0, sizeof generation);
    generation.speed = 1.0f;
    generation.sid = 7;
    out["kitten"] = measure(SherpaOnnxOfflineTtsSampleRate(tts), runs, [&](Run& run) {
        auto audio = SherpaOnnxOfflineTtsGenerateWithConfig(tts, text.c_str(), &generation, onKittenChunk, &run);
        if (audio) SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
    });
    SherpaOnnxDestroyOfflineTts(tts);

    // espeak-ng, as the system voices use it.
    const int espeakRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, espeakINITIALIZE_DONT_EXIT);
    espeak_SetSynthCallback(onEspeakChunk);
    espeak_SetVoiceByName("en-us+f3");
    out["espeak"] = measure(espeakRate, runs, [&](Run& run) {
        espeakRun = &run;
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    });
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
