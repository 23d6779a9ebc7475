// Chat through the real application: the page's key and messages go to the
// chat-completion service, and the streamed reply comes back as events.

#include "app/AppTest.h"

#include <csignal>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ChatTest = AppTest;

TEST_F(ChatTest, AStreamedReplyReachesThePagePieceByPiece)
{
    // Declared before the application, so it is destroyed after it and can answer for as long as
    // the application runs.
    TestHttpServer service([](TestHttpServer::Exchange& exchange) {
        exchange.head(200, {{"Content-Type", "text/event-stream"}});
        exchange.send(streamedPiece("你好"));
        exchange.send(streamedPiece(", learner"));
        exchange.send("data: [DONE]\n\n");
    });
    // The key is set before the chat call that needs it; "r1" is the call's id, which comes back
    // in each event below.
    writeStartPage(R"(
        call("setPref", ["apiKey", "sk-test"]);
        call("chat", ["r1", JSON.stringify([{ role: "user", content: "hi" }])]);)");
    // Built here because launch() takes no environment.
    auto app = std::make_unique<AppProcess>(AppOptions{.home = home.path(),
                                                       .resources = resources.path(),
                                                       .environment = {{"PELLORA_CHAT_BASE_URL", service.url("")}}});
    // Waits for four reports, the start event and these three, then drops the first.
    auto events = eventsAfterStart(3);
    // Each delta carries only its own piece, while the closing event carries both joined.
    EXPECT_EQ(events, (std::vector<Json>{{"llm_delta", "r1", "你好", ""},
                                         {"llm_delta", "r1", ", learner", ""},
                                         {"llm_done", "r1", "你好, learner", ""}}))
        << app->output();
    // Fatal on a mismatch, since the next line indexes the first request.
    ASSERT_EQ(service.requests().size(), 1u);
    auto request = service.requests()[0];
    EXPECT_EQ(request.path, "/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    // Compares the whole array, so a message added to the page's one would fail here.
    EXPECT_EQ(Json::parse(request.body)["messages"], (Json{{{"role", "user"}, {"content", "hi"}}}));
}

}  // namespace
}  // namespace pellora::test
