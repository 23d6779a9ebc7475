#pragma once
// A start page for end-to-end tests of the real application: its script can
// `report(kind, data)` to a collector server of the test, and records every
// event and state patch it receives from the native side the same way.
//
//   TestHttpServer collector{...respond(204)...};
//   resources.write("www/index.html", reportingPage(collector, "call('pay');"));
//   auto events = waitForReports(collector, "event", 1);   // [["pay_result","6001",...]]

#include "support/TestHttpServer.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace pellora::test {

// The page runs `script` once it has loaded; `call(op, args)` calls the bridge.
// Reports: "event" [name, a, b, c] for each event, "patch" {...} for each state
// patch, "loaded" {href, width, height, state} once at load.
std::string reportingPage(const TestHttpServer& collector, const std::string& script = "");

// The data of every report of `kind` so far, in the order the page sent them.
std::vector<nlohmann::json> reports(const TestHttpServer& collector, const std::string& kind);

// The same for the page's latest load, but only as far as every report before
// has arrived: a test that waits for a report must not take the first of
// those that happened to arrive for the first the page sent.
std::vector<nlohmann::json> reportsInOrder(const TestHttpServer& collector, const std::string& kind);

// Waits until there are at least `count` reports of `kind`; returns them all.
std::vector<nlohmann::json> waitForReports(const TestHttpServer& collector, const std::string& kind, std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace pellora::test
