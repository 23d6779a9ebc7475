// Event channel throughput and latency in a real web view: N events emitted
// from a worker thread through EventsBus (queueing, log line per event, origin
// check) against the same N script calls evaluated directly.
//
//   xvfb-run -a build/bin/events_bench [N]

#include "channel/EventsBus.h"
#include "channel/PageShim.h"
#include "net/LocalOriginServer.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/WebView.h"
#include "platform/Window.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace pellora;
using Clock = std::chrono::steady_clock;

namespace {

// The page counts events and keeps the arrival time of each, by sequence number.
const char* page = R"(<!doctype html><meta charset="utf-8"><script>
window.__count = 0; window.__last = -1; window.__inOrder = true; window.__arrivals = [];
window.__PL_emit = function (name, a, b, c) {
  const seq = +a;
  if (seq !== window.__last + 1) window.__inOrder = false;
  window.__last = seq; window.__count++;
  window.__arrivals.push(performance.timeOrigin + performance.now());
};
</script>)";

// Turns the callback-style script call into a blocking one by running the main loop until the
// callback has stored its result, for at most 30 seconds. Call it on the main thread.
nlohmann::json evaluate(WebView& view, const std::string& script)
{
    bool done = false;
    nlohmann::json value;
    view.evaluateForValue(script, [&](const std::optional<std::string>&, const std::string& json) {
        // With exceptions switched off, text that is not valid JSON gives a discarded value
        // instead of throwing inside the callback.
        value = nlohmann::json::parse(json, nullptr, false);
        done = true;
    });
    dispatch::runMainUntil([&] { return done; }, std::chrono::seconds(30));
    return value;
}

void reset(WebView& view)
{
    // The last number starts at -1 so that event 0 passes the page's check for last + 1. The
    // closing 0 gives the script a plain number as its result.
    evaluate(view, "window.__count = 0; window.__last = -1; window.__inOrder = true; window.__arrivals = []; 0");
}

struct Result {
    double seconds;
    bool inOrder;
    double p50, p99;  // ms from emit to arrival
};

// Polls the page's counter until it reaches count or 120 seconds pass. The measured time runs from
// start to the poll that saw the last event, so it includes that poll's round trip.
Result waitForAll(WebView& view, int count, Clock::time_point start, const std::vector<double>& sentAt)
{
    dispatch::runMainUntil([&] { return evaluate(view, "window.__count").get<int>() >= count; }, std::chrono::seconds(120));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto arrivals = evaluate(view, "window.__arrivals");
    std::vector<double> latency;
    // Send and arrival times are paired by position, which matches event i with its own send time
    // as long as the events arrive in order.
    for (int i = 0; i < count && i < static_cast<int>(arrivals.size()); ++i)
        latency.push_back(arrivals[i].get<double>() - sentAt[i]);
    std::sort(latency.begin(), latency.end());
    // Takes the sorted value at the rounded-down index: with 20000 samples, 0.99 * 19999 =
    // 19799.01 picks index 19799.
    auto at = [&](double q) { return latency.empty() ? 0 : latency[static_cast<size_t>(q * (latency.size() - 1))]; };
    return {seconds, evaluate(view, "window.__inOrder").get<bool>(), at(0.5), at(0.99)};
}

// Uses the system clock because the page stamps arrivals as performance.timeOrigin plus
// performance.now(), also milliseconds since the Unix epoch; a steady clock could not be
// subtracted from that.
double wallMilliseconds()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    auto data = std::filesystem::temp_directory_path() / "pellora-events-bench";
    setenv("XDG_DATA_HOME", data.c_str(), 1);  // the per-event log lines go here

    initializeToolkit();
    Window window({"events bench", 430, 860, 380, 640});
    auto view = std::make_shared<WebView>(WebViewParams{.userScript = pageShimScript("{}", ""),
                                                        .userScriptAllowList = {pageShimURLPattern},
                                                        .messageHandlerName = "pl"});
    window.setContent(*view);
    window.show();
    bool loaded = false;
    // Set before the load begins, so that the finish cannot be missed.
    view->onDidFinish = [&] { loaded = true; };
    view->loadHTML(page, LocalOriginServer::startURL);
    dispatch::runMainUntil([&] { return loaded; }, std::chrono::seconds(30));

    auto events = std::make_shared<EventsBus>();
    events->attach(view);
    events->markPageReady();

    // Sized before the worker starts, so the elements are written in place and the vector never
    // reallocates while both threads use it.
    std::vector<double> sentAt(count);
    // Through the event channel, from a worker thread.
    reset(*view);
    auto start = Clock::now();
    double emitSeconds = 0;
    std::thread emitter([&] {
        for (int i = 0; i < count; ++i) {
            // Stamped before the emit, so the time spent inside emit counts towards the latency.
            sentAt[i] = wallMilliseconds();
            events->emit("llm_delta", std::to_string(i), "a piece of the reply", "");
        }
        emitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
    // The wait comes before the join because the main loop has to run while the worker emits. The
    // join then makes emitSeconds ready to read.
    auto bus = waitForAll(*view, count, start, sentAt);
    emitter.join();

    // The same calls evaluated directly on the main thread, nothing else.
    reset(*view);
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sentAt[i] = wallMilliseconds();
        view->evaluate(EventsBus::scriptCall("llm_delta", std::to_string(i), "a piece of the reply", ""));
    }
    auto raw = waitForAll(*view, count, start, sentAt);

    std::printf("events: %d\n", count);
    std::printf("EventsBus: %.0f events/s, latency p50 %.2f ms p99 %.2f ms, in order: %s\n", count / bus.seconds, bus.p50,
                bus.p99, bus.inOrder ? "yes" : "NO");
    std::printf("emitting alone took %.3f s\n", emitSeconds);
    std::printf("raw evaluate: %.0f events/s, in order: %s\n", count / raw.seconds, raw.inOrder ? "yes" : "NO");
    // Both runs send the same number of events, so the inverse ratio of times is the ratio of
    // rates: raw 2 s against bus 2.5 s gives 0.80.
    std::printf("ratio EventsBus/raw: %.2f\n", raw.seconds / bus.seconds);
    std::filesystem::remove_all(data);
    return bus.inOrder ? 0 : 1;
}
