// The front end a learner uses, in the real application: what is typed goes to
// the chat service with the conversation so far, and each reply becomes part
// of that conversation.

#include "app/AppTest.h"

#include <csignal>
#include <fstream>
#include <sstream>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using FrontEndTest = AppTest;

// The page has assigned its event function: the diagnostic log says so.
bool waitForPageReady(const std::filesystem::path& home)
{
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        std::ifstream log(home / ".local/share/Pellora/stt_log.txt");
        std::stringstream text;
        text << log.rdbuf();
        if (text.str().find("pageReady") != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::vector<RecordedRequest> waitForRequests(const TestHttpServer& server, std::size_t count)
{
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (server.requests().size() >= count) break;
        std::this_thread::sleep_for(50ms);
    }
    return server.requests();
}

TEST_F(FrontEndTest, TypedLinesAndStreamedRepliesMakeOneConversation)
{
    TestHttpServer service([](TestHttpServer::Exchange& exchange) {
        exchange.head(200, {{"Content-Type", "text/event-stream"}});
        exchange.send(streamedPiece("Hello"));
        exchange.send(streamedPiece(" there!"));
        exchange.send("data: [DONE]\n\n");
    });
    // The learner's key, stored as the settings page stores it.
    writeStartPage(R"(
        const merge = window.__PL_macSet;
        window.__PL_macSet = (json) => { merge(json); if ((JSON.parse(json).prefs || {}).apiKey) report("stored", {}); };
        call("setPref", ["apiKey", "sk-learner"]);)");
    {
        auto settings = launch();
        ASSERT_FALSE(waitForReports(collector, "stored", 1).empty()) << settings->output();
        settings->signal(SIGTERM);
        ASSERT_EQ(settings->waitExit(10s), 0) << settings->output();
    }
    std::filesystem::remove(home.path() / ".local/share/Pellora/stt_log.txt");

    auto app = std::make_unique<AppProcess>(AppOptions{.home = home.path(),
                                                       .resources = PELLORA_SOURCE_RESOURCES,
                                                       .environment = {{"PELLORA_CHAT_BASE_URL", service.url("")}}});
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    ASSERT_TRUE(waitForPageReady(home.path())) << app->output();  // its input has the focus then
    display.typeText(*window, "hi\n");
    auto requests = waitForRequests(service, 1);
    ASSERT_EQ(requests.size(), 1u) << app->output();
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-learner");
    auto first = Json::parse(requests[0].body)["messages"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["role"], "system");
    EXPECT_EQ(first[1], (Json{{"role", "user"}, {"content", "hi"}}));

    display.typeText(*window, "ok\n");
    requests = waitForRequests(service, 2);
    ASSERT_EQ(requests.size(), 2u) << app->output();
    auto second = Json::parse(requests[1].body)["messages"];
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2], (Json{{"role", "assistant"}, {"content", "Hello there!"}}));
    EXPECT_EQ(second[3], (Json{{"role", "user"}, {"content", "ok"}}));
}

}  // namespace
}  // namespace pellora::test
