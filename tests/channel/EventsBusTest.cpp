#include "channel/EventsBus.h"

#include "platform/WebView.h"
#include "support/PageHarness.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;

// The diagnostic log goes to a private folder; the tests read it back.
class EventsBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static TempDir data;
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        logFile = data.path() / "Pellora" / "stt_log.txt";
    }
    void SetUp() override { std::filesystem::remove(logFile); }

    // The log's lines without their time stamps ("MM-dd HH:mm:ss  ").
    static std::vector<std::string> logLines()
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(logFile));
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(16));
        return lines;
    }

    static inline std::filesystem::path logFile;
    PageHarness page;
    std::shared_ptr<EventsBus> events = std::make_shared<EventsBus>();
};

TEST_F(EventsBusTest, EventsBeforeReadyWaitAndArriveInOrder)
{
    events->attach(page.view());
    events->emit("one", "1", "", "");
    events->emit("two", "2", "", "");
    events->emit("three", "", "", "");
    events->markPageReady();
    events->markPageReady();
    events->emit("four", "4", "", "");

    EXPECT_EQ(page.waitForEvents(4), (std::vector<PageEvent>{
                                         {"one", "1", "", ""}, {"two", "2", "", ""}, {"three", "", "", ""}, {"four", "4", "", ""}}));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "bridge attach",
                              "emit one [1] → queue(pending=1)",
                              "emit two [2] → queue(pending=2)",
                              "emit three [] → queue(pending=3)",
                              "pageReady first=true flush=3",
                              "pageReady first=false flush=0",
                              "emit four [4] → push",
                          }));
}

// A patch that carries one key whole is made as it goes into the page, and
// while one of its key is the last patch waiting, another adds nothing: a
// flood of changes costs one patch per delivery, each with the newest state.
// A patch of another kind in between keeps its place, and the next change
// after it goes behind it.
TEST_F(EventsBusTest, APatchMadeAsItGoesStandsForEveryChangeBehindIt)
{
    events->attach(page.view());
    events->markPageReady();
    page.evaluate(R"(window.__patches = [];
        const merge = window.__PL_macSet;
        window.__PL_macSet = function (text) { window.__patches.push(text); return merge(text); };
        const record = window.__PL_emit;
        window.__PL_emit = function (name) { record(name, JSON.stringify(window.__PL_MAC.state.prefs), "", ""); }, 0)");
    std::string value;
    int made = 0;
    auto prefs = [&] {
        ++made;
        return R"({"prefs":{"v":")" + value + R"("}})";
    };
    // One job of the main thread: nothing goes into the page in between.
    value = "1";
    events->pushStatePatch("prefs", prefs);
    events->emit("between", "", "", "");
    value = "2";
    events->pushStatePatch("prefs", prefs);
    events->pushStatePatch(R"({"prefs":{"v":"3"},"ttsReady":true})");
    value = "4";
    events->pushStatePatch("prefs", prefs);
    events->pushStatePatch("voicePack", [] { return std::string(); });  // nothing to send after all
    value = "5";
    events->pushStatePatch("prefs", prefs);
    events->emit("after", "", "", "");
    value = "6";

    EXPECT_EQ(page.waitForEvents(2), (std::vector<PageEvent>{{"between", R"({"v":"6"})", "", ""}, {"after", R"({"v":"6"})", "", ""}}));
    EXPECT_EQ(page.evaluate("window.__patches"),
              (nlohmann::json{R"({"prefs":{"v":"6"}})", R"({"prefs":{"v":"3"},"ttsReady":true})", R"({"prefs":{"v":"6"}})",
                              R"({"prefs":{"v":"6"}})"}));
    EXPECT_EQ(made, 3);
}

TEST_F(EventsBusTest, ArgumentsArriveExactlyAsEmitted)
{
    events->attach(page.view());
    events->markPageReady();
    const std::string tricky = "say \"hi\" \\ back\nslash\r\t\u2028\u2029 é 中文 '</script>' \x1b end";
    events->emit("llm_delta", tricky, std::string("nul\0inside", 10), "");
    auto got = page.waitForEvents(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (PageEvent{"llm_delta", tricky, std::string("nul\0inside", 10), ""}));
}

TEST_F(EventsBusTest, EventsFromManyThreadsAllArriveAndEachThreadsInOrder)
{
    events->attach(page.view());
    events->markPageReady();
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t)
        emitters.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) events->emit("e", std::to_string(t), std::to_string(i), "");
        });
    for (auto& emitter : emitters) emitter.join();
    auto got = page.waitForEvents(200);
    ASSERT_EQ(got.size(), 200u);
    std::vector<int> last(4, -1);
    for (auto& event : got) {
        int thread = std::stoi(event.a), index = std::stoi(event.b);
        EXPECT_EQ(index, last[thread] + 1);
        last[thread] = index;
    }
}

TEST_F(EventsBusTest, SignInCodeIsMaskedInTheLog)
{
    events->attach(page.view());
    events->markPageReady();
    events->emit("douyin_result", "SECRETCODE123", "", "");
    page.waitForEvents(1);
    auto lines = logLines();
    EXPECT_EQ(lines.back(), "emit douyin_result [SE…] → push");
    for (auto& line : lines) EXPECT_EQ(line.find("SECRETCODE123"), std::string::npos);
}

TEST_F(EventsBusTest, NothingIsEvaluatedWithoutAWebViewOrInAForeignPage)
{
    events->markPageReady();
    events->emit("lost", "", "", "");
    page.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(logLines().back(), "push SKIP: webView 为空");

    events->attach(page.view());
    page.view()->loadHTML("<script>window.__events=[];window.__PL_emit=(n)=>window.__events.push([n,'','',''])</script>",
                          "http://localhost:8444/index.html");
    page.runUntil([&] { return !page.view()->documentURL().starts_with("http://localhost:8443"); });
    events->emit("foreign", "", "", "");
    page.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(logLines().back(), "push SKIP: 当前页面不是本应用的页面");
    EXPECT_TRUE(page.evaluate("window.__events").empty());
}

TEST_F(EventsBusTest, AFailedEvaluationIsLoggedWithTheStartOfTheCall)
{
    page.evaluate("delete window.__PL_emit; 0");
    events->attach(page.view());
    events->markPageReady();
    events->emit("llm_delta", std::string(100, 'x'), "", "");
    ASSERT_TRUE(page.runUntil([&] { return logLines().back().starts_with("push ERR: "); }));
    const std::string line = logLines().back();
    std::string call = R"(window.__PL_emit("llm_delta",")" + std::string(100, 'x');
    EXPECT_TRUE(line.ends_with(" js=" + call.substr(0, 60))) << line;
}

// Events that pile up within one turn of the main loop go to the page
// together; a handler that throws, whatever it throws, keeps no other event
// from the page, and only its own call is logged as failed.
TEST_F(EventsBusTest, AThrowingHandlerStopsNoOtherEventAndOnlyItsCallIsLogged)
{
    page.evaluate(R"(window.__PL_emit = function (name, a, b, c) {
        if (name === "bad") throw new Function("return " + a)();
        window.__events.push([name, a, b, c]);
    }, 0)");
    events->attach(page.view());
    events->markPageReady();
    for (const char* thrown : {"Object.create(null)", "new Error('boom')", "'a string'", "undefined", "Symbol('s')",
                               "({ toString() { throw new Error('again'); } })"}) {
        SCOPED_TRACE(thrown);
        page.evaluate("window.__events = [], 0");
        std::filesystem::remove(logFile);
        events->emit("first", "1", "", "");
        events->emit("bad", thrown, "", "");
        events->emit("third", "3", "", "");
        // A later turn's event arrives after the three have been answered for.
        EXPECT_EQ(page.waitForEvents(2), (std::vector<PageEvent>{{"first", "1", "", ""}, {"third", "3", "", ""}}));
        events->emit("marker", "", "", "");
        ASSERT_EQ(page.waitForEvents(3).size(), 3u);
        std::vector<std::string> failures;
        for (const auto& line : logLines())
            if (line.starts_with("push ERR: ")) failures.push_back(line);
        ASSERT_EQ(failures.size(), 1u);
        std::string call = EventsBus::scriptCall("bad", thrown, "", "");
        EXPECT_TRUE(failures[0].ends_with(" js=" + call.substr(0, std::min<size_t>(60, call.size())))) << failures[0];
    }
}

}  // namespace
}  // namespace pellora::test
