/*
 * Builds an HTML page that posts JSON reports to a test's HTTP server, and turns the requests
 * recorded there back into lists of report data. The page numbers a report when report() is
 * called, and the readers rebuild the sending order from load time and number. reports() covers
 * all loads and ignores gaps, while reportsInOrder() keeps to the newest load and stops at the
 * first gap. waitForReports() polls reports(), so a missing earlier report doesn't hold it back.
 */
#include "support/ReportingPage.h"

#include "support/Poll.h"

#include <algorithm>
#include <utility>

namespace pellora::test {

// `script` is pasted into a function body after the "loaded" report, so its own reports get higher
// numbers. __PL_macSet is wrapped only if it exists when the inline script runs, and the wrapper
// applies a patch before reporting it.
std::string reportingPage(const TestHttpServer& collector, const std::string& script)
{
    // Reports carry the moment their page load began and a sequence number
    // within it: the collector may receive them out of order, and each load
    // (a reload, the next launch) counts from 0 again.
    return R"(<!doctype html><meta charset="utf-8"><title>test page</title><body>test page<script>
let sequence = 0;
const report = (kind, data) => fetch(")" + collector.url("/report") + R"(", {
    method: "POST", mode: "no-cors", keepalive: true,
    body: JSON.stringify({ load: performance.timeOrigin, seq: sequence++, kind: kind, data: data }),
});
const call = (op, args) => window.__PL_MAC.call(op, args);
window.__PL_emit = (name, a, b, c) => report("event", [name, a, b, c]);
if (window.__PL_macSet) {
    const merge = window.__PL_macSet;
    window.__PL_macSet = (json) => { merge(json); report("patch", JSON.parse(json)); };
}
window.addEventListener("load", () => requestAnimationFrame(() => {
    report("loaded", { href: location.href, width: innerWidth, height: innerHeight,
                       state: window.__PL_MAC ? window.__PL_MAC.state : null });
)" + script + R"(
}));
</script>)";
}

std::vector<nlohmann::json> reports(const TestHttpServer& collector, const std::string& kind)
{
    std::vector<nlohmann::json> all;
    for (const auto& request : collector.requests()) {
        // With exceptions off, a body that isn't JSON becomes a discarded value, which fails the
        // is_object test.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body.value("kind", "") == kind) all.push_back(body);
    }
    std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
        return std::pair(x.value("load", 0.0), x.value("seq", 0)) < std::pair(y.value("load", 0.0), y.value("seq", 0));
    });
    std::vector<nlohmann::json> data;
    for (auto& entry : all) data.push_back(entry["data"]);
    return data;
}

std::vector<nlohmann::json> reportsInOrder(const TestHttpServer& collector, const std::string& kind)
{
    std::vector<nlohmann::json> latest;
    double load = 0;
    for (const auto& request : collector.requests()) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("seq")) continue;
        const double from = body.value("load", 0.0);
        // A newer load discards what was gathered; a late report from an older load passes neither
        // test and is ignored.
        if (from > load) {
            load = from;
            latest.clear();
        }
        if (from == load) latest.push_back(std::move(body));
    }
    std::sort(latest.begin(), latest.end(), [](const auto& x, const auto& y) { return x.value("seq", 0) < y.value("seq", 0); });
    std::vector<nlohmann::json> data;
    int next = 0;
    for (const auto& report : latest) {
        // Numbers run across all kinds, so `kind` is tested only after this check. With 0, 1, 1, 3
        // received, the second 1 is skipped and 3 ends the walk until 2 has come.
        const int seq = report.value("seq", -1);
        if (seq < next) continue;  // the same report twice
        if (seq > next) break;     // one before it is still on its way
        ++next;
        if (report.value("kind", "") == kind) data.push_back(report["data"]);
    }
    return data;
}

std::vector<nlohmann::json> waitForReports(const TestHttpServer& collector, const std::string& kind, std::size_t count,
                                           std::chrono::milliseconds timeout)
{
    return pollUntil([&] { return reports(collector, kind); }, [&](const auto& found) { return found.size() >= count; },
                     timeout, std::chrono::milliseconds(30));
}

}  // namespace pellora::test
