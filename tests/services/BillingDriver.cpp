// A small process for the crash test: records measurements into a real usage
// meter and uploads them to the test's backend until it is killed.
//
//   billing_driver DEFAULTS ENDPOINT run SEED   records and uploads, then quits
//   billing_driver DEFAULTS ENDPOINT drain      uploads everything left, then exits
//
// In "run" it writes "begin S" before each measurement of S seconds and "done"
// once `record` has returned, straight to file descriptor 1, so the test knows
// which measurements were recorded when the kill came.

#include "platform/UserDefaults.h"
#include "services/BillingMeter.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

using namespace pellora;

namespace {

void say(const std::string& line)
{
    const std::string text = line + "\n";
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, text.data(), text.size());
}

bool nothingLeft(const UserDefaults& defaults)
{
    auto empty = [&](std::string_view key) {
        const auto value = defaults.value(key);
        return !value || *value == "";
    };
    return empty(BillingMeter::kPendKey) && empty(BillingMeter::kBatchIdKey) && empty(BillingMeter::kBatchKey);
}

int run(BillingMeter& meter, unsigned seed)
{
    std::mt19937 random(seed);
    meter.setToken("tok");
    const int count = 10 + static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) {
        const auto seconds = 1 + static_cast<std::int64_t>(random() % 9);
        say("begin " + std::to_string(seconds));
        meter.record(random() % 3 ? "asr" : "tts", seconds);
        say("done");
        if (random() % 3 == 0) meter.flush(true);  // the page changed
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 2500));
    }
    say("quit");
    meter.flushSynchronously(3.0);
    say("ended");
    return 0;
}

int drain(BillingMeter& meter, const UserDefaults& defaults)
{
    meter.setToken("tok");
    for (int round = 0; round < 20 && !nothingLeft(defaults); ++round) {
        std::promise<void> done;
        meter.flush(true, [&](BillingClient::Outcome) { done.set_value(); });
        done.get_future().wait();
    }
    return nothingLeft(defaults) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    UserDefaults defaults(argv[1]);
    auto meter = std::make_shared<BillingMeter>(std::make_shared<BillingClient>(argv[2]), defaults);
    const std::string mode = argv[3];
    const int status = mode == "run" && argc > 4 ? run(*meter, static_cast<unsigned>(std::stoul(argv[4])))
                       : mode == "drain"        ? drain(*meter, defaults)
                                                : 2;
    // Leave at once, as the application does after its quit sequence: an upload
    // still under way is abandoned, and its batch stays stored.
    std::fflush(nullptr);
    _exit(status);
}
