// The application's recognition round against whisper_full alone, on the same
// model and thread count: from "stopListening" to "stt_final" through the real
// front, recognizer, capture (the private sound server's microphone) and page,
// and one bare whisper_full on a tone as long as the round's trimmed capture.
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

    std::vector<double> roundTimes;
    std::size_t seen = 0;
    double trimmedSeconds = 0;
    for (int round = 0; round <= rounds; ++round) {  // round 0 loads the model and is not counted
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
        std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (events.size() < seen || events.back().name != "stt_final") {
            std::fprintf(stderr, "round %d: no result (%s)\n", round, events.empty() ? "" : events.back().name.c_str());
            return 1;
        }
        const auto& rec = stt->recognizer();
        trimmedSeconds = rec.capturedSeconds - rec.lastHeadCut - rec.lastTailCut;
        std::printf("round %d: stopListening -> stt_final %.1f ms (captured %.2f s, recognised %.2f s) \"%s\"\n", round,
                    took.count(), rec.capturedSeconds, trimmedSeconds, events.back().b.c_str());
        if (round > 0) roundTimes.push_back(took.count());
    }
    stt->shutdown();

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
    std::printf("median: application round %.1f ms, whisper_full alone %.1f ms, overhead %.1f ms (%s)\n",
                median(roundTimes), median(bareTimes), median(roundTimes) - median(bareTimes), model.filename().c_str());
    return 0;
}
