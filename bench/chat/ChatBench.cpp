// A streamed chat from a fake chat-completion service on 127.0.0.1 to a real
// web view, through LlmClient and EventsBus:
//   latency: from the service writing one server-sent-event line to the page
//            receiving its "llm_delta" (lines written 5 ms apart), p50 and p99;
//   throughput: lines per second reaching the page when the service writes
//            them as fast as it can.
//
//   xvfb-run -a build/bin/chat_bench [latency lines] [throughput lines]

#include "platform/CredentialStore.h"
#include "platform/UserDefaults.h"
#include "services/LlmClient.h"
#include "support/PageHarness.h"
#include "support/PrefsStore.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

using namespace pellora;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The page keeps the arrival time of every piece under its sequence number.
const char* pageScript = R"(
window.__arrivals = {}; window.__count = 0; window.__closed = "";
window.__PL_emit = function (name, a, b, c) {
  if (name === "llm_delta") { window.__arrivals[b] = performance.timeOrigin + performance.now(); window.__count++; }
  else window.__closed = name;
};)";

double wallMilliseconds()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string line(int sequence)
{
    // The piece is its number followed by a space, so that no two pieces are alike.
    return "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", std::to_string(sequence) + " "}}}}}}}.dump() +
           "\n\n";
}

// How far the page's clock runs ahead of ours: the page reads its clock
// between two of our readings; the tightest of many round trips bounds it best.
double pageClockOffset(test::PageHarness& page)
{
    double best = 1e9, offset = 0;
    for (int i = 0; i < 50; ++i) {
        double before = wallMilliseconds();
        double pageTime = page.evaluate("performance.timeOrigin + performance.now()").get<double>();
        double after = wallMilliseconds();
        if (after - before < best) {
            best = after - before;
            offset = pageTime - (before + after) / 2;
        }
    }
    return offset;
}

struct Run {
    int lines;
    std::chrono::milliseconds gap;
};

}  // namespace

int main(int argc, char** argv)
{
    const int latencyLines = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int throughputLines = argc > 2 ? std::atoi(argv[2]) : 20000;
    test::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);  // the per-event log lines go here

    test::PageHarness page({.pageScript = pageScript});
    const auto& events = page.events();

    UserDefaults defaults(data / "defaults.json");
    CredentialStore credentials(data / "credentials.json", CredentialStore::Backend::file);
    auto prefs = std::make_shared<PrefsStore>(defaults, credentials);
    prefs->set("apiKey", "sk-bench");

    std::mutex lock;
    Run run{};
    std::vector<double> sentAt;
    test::TestHttpServer server([&](test::TestHttpServer::Exchange& ex) {
        Run current;
        {
            std::lock_guard guard(lock);
            current = run;
        }
        ex.head(200, {{"Content-Type", "text/event-stream"}});
        for (int i = 0; i < current.lines; ++i) {
            if (current.gap.count() > 0) ex.pause(current.gap);
            std::string text = line(i);
            {
                std::lock_guard guard(lock);
                sentAt[i] = wallMilliseconds();
            }
            ex.send(text);
        }
        ex.send("data: [DONE]\n\n");
    });
    auto client = std::make_shared<LlmClient>(events, prefs, server.url(""));

    auto stream = [&](Run next, const std::string& id) {
        {
            std::lock_guard guard(lock);
            run = next;
            sentAt.assign(next.lines, 0);
        }
        page.evaluate("window.__arrivals = {}; window.__count = 0; window.__closed = ''; 0");
        auto start = Clock::now();
        client->start(id, R"([{"role":"user","content":"go"}])", true);
        page.runUntil([&] { return page.evaluate("window.__closed") != ""; }, std::chrono::seconds(300));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return std::pair{seconds, page.evaluate("window.__arrivals")};
    };

    // Latency, one line at a time.
    double offset = pageClockOffset(page);
    auto [latencySeconds, arrivals] = stream({latencyLines, std::chrono::milliseconds(5)}, "latency");
    std::vector<double> latency;
    for (int i = 0; i < latencyLines; ++i) {
        auto key = std::to_string(i) + " ";
        if (arrivals.contains(key)) latency.push_back(arrivals[key].get<double>() - offset - sentAt[i]);
    }
    std::sort(latency.begin(), latency.end());
    auto at = [&](double q) { return latency.empty() ? 0 : latency[static_cast<size_t>(q * (latency.size() - 1))]; };

    // Throughput, as fast as the service writes.
    auto [throughputSeconds, fast] = stream({throughputLines, std::chrono::milliseconds(0)}, "throughput");

    std::printf("page clock offset: %.3f ms\n", offset);
    std::printf("latency: %zu of %d lines arrived, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latency.size(), latencyLines,
                at(0.5), at(0.99), latency.empty() ? 0 : latency.back());
    std::printf("throughput: %zu of %d lines in %.3f s, %.0f lines/s\n", fast.size(), throughputLines, throughputSeconds,
                fast.size() / throughputSeconds);
    (void)latencySeconds;
    return latency.size() == static_cast<size_t>(latencyLines) && fast.size() == static_cast<size_t>(throughputLines) ? 0 : 1;
}
