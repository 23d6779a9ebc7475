// Usage metering in the real application: the page's access token starts the
// upload of what earlier launches measured, and quitting waits for the backend
// only so long.

#include "app/AppTest.h"

#include "services/BillingMeter.h"

#include <csignal>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Seeds the settings file with unsent usage records, points the uploads at a local HTTP server and
// runs the real process against both. Each test prepares the home folder and the page before the
// launch, then waits for the first request before it sends SIGTERM, so the quit comes after an
// upload has begun. Where the server stalls, the settings file is read after the exit to see what
// was kept.
class UsageUploadTest : public AppTest {
protected:
    // Seconds measured by an earlier launch and not uploaded yet.
    void storePending()
    {
        home.write(".config/Pellora/defaults.json",
                   Json{{"pellora.billMeter.pend", BillingMeter::dumpRecs({{"asr", 5, "consumption-1"}, {"tts", 7, "consumption-2"}})}}.dump());
    }

    std::unique_ptr<AppProcess> launchWithBackend()
    {
        return std::make_unique<AppProcess>(AppOptions{.home = home.path(),
                                                       .resources = resources.path(),
                                                       .environment = {{"PELLORA_USAGE_BASE_URL", backend.url("")}}});
    }

    Json stored() { return Json::parse(readFile(home / ".config/Pellora/defaults.json")); }

    // The handler below reads this on each request, so a test sets it before the launch. Declared
    // ahead of `backend`, it also outlives the server.
    bool stall = false;
    TestHttpServer backend{[this](TestHttpServer::Exchange& exchange) {
        if (stall) return exchange.stall();
        exchange.respond(200, R"({"ok":true})");
    }};
};

TEST_F(UsageUploadTest, TheAccessTokenStartsTheUploadOfEarlierMeasurements)
{
    storePending();
    writeStartPage("call('sttSetDoubaoToken', ['tok-1']);");
    auto app = launchWithBackend();
    ASSERT_TRUE(backend.waitForRequests(1)) << app->output();
    auto request = backend.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/asr");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    auto body = Json::parse(request.body);
    EXPECT_EQ(body["token"], "tok-1");
    std::map<std::string, int> seconds;
    // Sums per kind, so the order of the records does not matter, but both kinds must be in this
    // first request.
    for (auto& record : body["records"]) seconds[record["kind"]] += record["seconds"].get<int>();
    EXPECT_EQ(seconds, (std::map<std::string, int>{{"asr", 5}, {"tts", 7}}));
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitExit(10s), 0);
}

TEST_F(UsageUploadTest, QuitWaitsForAStalledBackendAtMostThreeSecondsAndKeepsTheBatch)
{
    storePending();
    stall = true;
    writeStartPage("call('sttSetDoubaoToken', ['tok-1']);");
    auto app = launchWithBackend();
    ASSERT_TRUE(backend.waitForRequests(1)) << app->output();

    auto asked = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    ASSERT_EQ(app->waitExit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);  // generous: the wait itself is bounded at 3 s
    // Read after the exit, when the process no longer writes the file. A missing key turns into
    // null here, and its conversion to a string throws, which fails the test too.
    EXPECT_FALSE(stored()["pellora.billMeter.batch"].get<std::string>().empty()) << stored().dump();
}

}  // namespace
}  // namespace pellora::test
