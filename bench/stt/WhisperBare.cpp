// whisper_full alone: load a model, run it on a steady tone a few times with
// the application's decoding parameters, print the time of each run. Built
// against the application's library (its CPU backend chosen at run time from
// the build's variants) and against the same sources built as one static
// library for x86-64-v3 and for this machine only (-O3 -march=native).
//   whisper_bare MODEL [SECONDS] [THREADS] [RUNS]

#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [SECONDS] [THREADS] [RUNS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.74;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    whisper_log_set([](wsp_ggml_log_level, const char*, void*) {}, nullptr);
#ifdef PELLORA_WHISPER_BACKEND_DIR
    wsp_ggml_backend_load_all_from_path(PELLORA_WHISPER_BACKEND_DIR);
#endif

    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / 16000.0));

    whisper_context_params contextParams = whisper_context_default_params();
    contextParams.use_gpu = false;
    whisper_context* context = whisper_init_from_file_with_params(argv[1], contextParams);
    if (!context) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads;
    params.translate = false;
    params.no_context = true;
    params.no_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.suppress_nst = true;
    params.language = "en";

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        int rc = whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (rc != 0) {
            std::fprintf(stderr, "whisper_full failed: %d\n", rc);
            return 1;
        }
        times.push_back(took.count());
        std::printf("run %d: %.1f ms  \"%s\"\n", run + 1, took.count(),
                    whisper_full_n_segments(context) > 0 ? whisper_full_get_segment_text(context, 0) : "");
    }
    std::sort(times.begin(), times.end());
    std::printf("whisper_full median: %.1f ms (%d runs, %.2f s of audio, %d threads, %s)\n", times[times.size() / 2],
                runs, seconds, threads, whisper_print_system_info());
    whisper_free(context);
    return 0;
}
