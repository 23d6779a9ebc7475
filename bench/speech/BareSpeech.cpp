// The baseline for speech_bench: the two speech libraries called directly,
// writing to PulseAudio with the simple API, nothing of the application in
// between. Prints one JSON line:
//   {"kittenFirstMs":[...], "kittenRtf":x, "espeakFirstMs":[...], "espeakRtf":x}
//
//   bare_speech MODEL_DIR TEXT RUNS

#include "services/SherpaOnnx.h"

#include <espeak-ng/speak_lib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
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
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "bare_speech", PA_STREAM_PLAYBACK, nullptr, "speech", &spec, nullptr, nullptr, &error);
    if (!stream) std::fprintf(stderr, "bare_speech: %s\n", pa_strerror(error));
    return stream;
}

// One synthesis: the time to the first sample handed to the server, or the
// whole synthesis without playing (for the real-time factor).
struct Run {
    pa_simple* stream = nullptr;  // none: synthesise only
    Clock::time_point start;
    double firstMs = -1;
    std::size_t samples = 0;

    void chunk(const float* data, std::size_t count)
    {
        samples += count;
        if (!stream) return;
        if (firstMs < 0) firstMs = msSince(start);
        pa_simple_write(stream, data, count * sizeof(float), nullptr);
    }
};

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
    const int kittenRate = SherpaOnnxOfflineTtsSampleRate(tts);
    SherpaGenerationConfig generation;
    std::memset(&generation, 0, sizeof generation);
    generation.speed = 1.0f;
    generation.sid = 7;
    pa_simple* kittenStream = openStream(kittenRate);
    for (int i = 0; i < runs; ++i) {
        Run run{kittenStream, Clock::now()};
        auto audio = SherpaOnnxOfflineTtsGenerateWithConfig(tts, text.c_str(), &generation, onKittenChunk, &run);
        if (audio) SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
        pa_simple_drain(kittenStream, nullptr);
        out["kittenFirstMs"].push_back(run.firstMs);
    }
    {
        Run run{nullptr, Clock::now()};
        auto audio = SherpaOnnxOfflineTtsGenerateWithConfig(tts, text.c_str(), &generation, onKittenChunk, &run);
        double seconds = msSince(run.start) / 1000;
        if (audio) SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
        out["kittenRtf"] = static_cast<double>(run.samples) / kittenRate / seconds;
    }
    pa_simple_free(kittenStream);
    SherpaOnnxDestroyOfflineTts(tts);

    // espeak-ng, as the system voices use it.
    const int espeakRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, espeakINITIALIZE_DONT_EXIT);
    espeak_SetSynthCallback(onEspeakChunk);
    espeak_SetVoiceByName("en-us+f3");
    pa_simple* espeakStream = openStream(espeakRate);
    for (int i = 0; i < runs + 1; ++i) {
        Run run{i < runs ? espeakStream : nullptr, Clock::now()};
        espeakRun = &run;
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
        if (i < runs) {
            pa_simple_drain(espeakStream, nullptr);
            out["espeakFirstMs"].push_back(run.firstMs);
        } else {
            out["espeakRtf"] = static_cast<double>(run.samples) / espeakRate / (msSince(run.start) / 1000);
        }
    }
    pa_simple_free(espeakStream);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
