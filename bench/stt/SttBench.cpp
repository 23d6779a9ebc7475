// The application's recognition round against whisper_full alone, on the same
// model and thread count: from "stopListening" to "stt_final" through the real
// front, recognizer, capture (the private sound server's microphone) and page,
// and one bare whisper_full on a tone as long as the round's trimmed capture.
// The rounds run twice in one go: on an idle machine, and with two of the
// processors the benchmark may use kept busy by another process. Then: how
// soon a start is answered after a storm of 3,000 starts and stops, and how
// long quitting takes in the middle of a transcription.
// Run by bench/stt/run.sh, which starts the sound server.
//   stt_bench MODEL [ROUNDS]

#include "platform/Application.h"
#include "platform/CredentialStore.h"
#include "platform/MicrophonePermission.h"
#include "platform/UserDefaults.h"
#include "services/BillingMeter.h"
#include "services/SttEngine.h"
#include "services/WhisperRecognizer.h"
#include "support/PageHarness.h"
#include "support/PrefsStore.h"
#include "support/SoundServer.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellora;
using namespace pellora::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<float> tone(double seconds)
{
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Two processes that spin, each on one of the last two processors this one may use.
class BusyProcessors {
public:
    BusyProcessors()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        for (std::size_t i = cpus.size() >= 2 ? cpus.size() - 2 : 0; i < cpus.size(); ++i) {
            pid_t child = fork();
            if (child == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpus[i], &one);
                sched_setaffinity(0, sizeof one, &one);
                std::atomic<unsigned long> spin{0};
                for (;;) spin.fetch_add(1, std::memory_order_relaxed);
            }
            if (child > 0) children_.push_back(child);
            std::printf("busy: processor %d\n", cpus[i]);
        }
    }
    ~BusyProcessors()
    {
        for (pid_t child : children_) kill(child, SIGKILL);
        for (pid_t child : children_) waitpid(child, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [ROUNDS]\n", argv[0]);
        return 2;
    }
    const fs::path model = fs::absolute(argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    TempDir home;
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    fs::create_directories(home / "Pellora/models");
    fs::create_symlink(model, home / "Pellora/models/ggml-base.en.bin");
    writeWav(home / "speech.wav", tone(1.5), 16000);

    initializeToolkit();
    UserDefaults defaults(home / "defaults.json");
    CredentialStore credentials(home / "credentials.json", CredentialStore::Backend::file);
    PrefsStore prefs(defaults, credentials);
    prefs.set("whisper_gpu", "0");
    MicrophonePermission microphone(defaults);
    microphone.setStatus(MicrophoneAuthorization::authorized);
    auto ledger = std::make_shared<BillingMeter>(std::make_shared<BillingClient>("http://127.0.0.1:9/asr"), defaults);
    PageHarness page;
    auto stt = SttEngine::create(page.events(), prefs, ledger, microphone);

    std::size_t seen = 0;
    double trimmedSeconds = 0;
    // Round 0 of each series is not counted (the first loads the model).
    auto series = [&](const char* label) {
        std::vector<double> roundTimes;
        for (int round = 0; round <= rounds; ++round) {
            stt->start("b" + std::to_string(round));
            page.waitForEvents(++seen, 30s);
            {
                SinkFeed feed(home / "speech.wav");
                feed.waitDone(30s);
            }
            page.runUntil([] { return false; }, 300ms);
            auto start = Clock::now();
            stt->stop();
            auto events = page.waitForEvents(++seen, 300s);
            double took = millisecondsSince(start);
            if (events.size() < seen || events.back().name != "stt_final") {
                std::fprintf(stderr, "round %d: no result (%s)\n", round, events.empty() ? "" : events.back().name.c_str());
                std::exit(1);
            }
            const auto& rec = stt->recognizer();
            trimmedSeconds = rec.capturedSeconds - rec.lastHeadCut - rec.lastTailCut;
            std::printf("%s round %d: stopListening -> stt_final %.1f ms (captured %.2f s, recognised %.2f s) \"%s\"\n",
                        label, round, took, rec.capturedSeconds, trimmedSeconds, events.back().b.c_str());
            if (round > 0) roundTimes.push_back(took);
        }
        return median(roundTimes);
    };
    std::printf("recognition threads: %d\n", WhisperRecognizer::recognitionThreads());
    const double idle = series("idle");
    double busy = 0;
    {
        BusyProcessors spinning;
        busy = series("busy");
    }
    std::printf("median stopListening -> stt_final: idle %.1f ms, two processors busy %.1f ms, ratio %.2f\n", idle, busy,
                busy / idle);

    // A storm of starts and stops, then the start that counts.
    {
        auto storm = Clock::now();
        for (int i = 0; i < 3000; ++i) {
            stt->start("storm" + std::to_string(i));
            stt->stop();
        }
        double sending = millisecondsSince(storm);
        auto start = Clock::now();
        stt->start("last");
        auto events = page.waitForEvents(++seen, 120s);
        std::printf("storm: 3000 starts and stops handled in %.1f ms; the next start answered (%s) after %.1f ms\n", sending,
                    events.size() == seen ? events.back().name.c_str() : "nothing", millisecondsSince(start));
        stt->stop();
        page.waitForEvents(++seen, 30s);
    }

    // Quitting while a transcription runs.
    {
        stt->start("quit");
        page.waitForEvents(++seen, 30s);
        {
            SinkFeed feed(home / "speech.wav");
            feed.waitDone(30s);
        }
        page.runUntil([] { return false; }, 300ms);
        stt->stop();
        page.runUntil([] { return false; }, 100ms);  // the transcription is under way
        auto start = Clock::now();
        stt->shutdown();
        std::printf("quit during a transcription: shutdown took %.1f ms\n", millisecondsSince(start));
    }

    // whisper_full alone, on as many seconds as the last round recognised.
    auto context = WhisperRecognizer::loadModel(model, false);
    std::vector<double> bareTimes;
    for (int run = 0; run < rounds; ++run) {
        auto start = Clock::now();
        auto transcript = WhisperRecognizer::recognise(context.get(), tone(trimmedSeconds), std::nullopt);
        std::chrono::duration<double, std::milli> took = Clock::now() - start;
        bareTimes.push_back(took.count());
        std::printf("bare run %d: whisper_full %.1f ms \"%s\"\n", run + 1, took.count(), transcript.text.c_str());
    }
    std::printf("median: application round %.1f ms, whisper_full alone %.1f ms, overhead %.1f ms (%s)\n", idle,
                median(bareTimes), idle - median(bareTimes), model.filename().c_str());
    return 0;
}
