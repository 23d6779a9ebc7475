/*
 * Runs LlmClient against a local HTTP server whose answers are scripted, and compares the events
 * that arrive in a page with exact lists. A network test calls serve() with a handler built from
 * Step functions, then start(), testConnection() or abort(), and reads the outcome through
 * eventsOf() or testResult(); server->requests() shows what was sent and how often. The page is
 * shared by the suite, so its event list has to be emptied whenever an id is used again, while
 * server and client are replaced by each serve(). The last group of tests calls the text and error
 * functions of LlmClient directly, without a server.
 */
#include "services/LlmClient.h"

#include "platform/CredentialStore.h"
#include "platform/UserDefaults.h"
#include "support/PageHarness.h"
#include "support/PrefsStore.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

namespace pellora::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Exchange = TestHttpServer::Exchange;
using Step = std::function<void(Exchange&)>;
using Events = std::vector<PageEvent>;

// ---------------------------------------------------------------------------
// What the fake service answers

// The n-th request gets steps[n]; every later one the last step.
TestHttpServer::Handler inTurn(std::vector<Step> steps)
{
    // The counter sits behind a shared_ptr because the handler must be copyable and an atomic is
    // not, and it is atomic because requests may overlap. fetch_add returns the old count, so with
    // two steps the requests 0, 1, 2 get steps 0, 1, 1. The list must hold at least one step:
    // size() - 1 would wrap on an empty one.
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    return [steps = std::move(steps), served](Exchange& ex) {
        steps[std::min(served->fetch_add(1), steps.size() - 1)](ex);
    };
}

Step status(int code, std::string body = {})
{
    // Captured by copy, since the step runs when a request comes in, long after these parameters
    // are gone.
    return [=](Exchange& ex) { ex.respond(code, body); };
}

// A stream line carrying `piece` the way the service sends one.
std::string dataLine(const json& piece)
{
    // The extra pair of braces around the choice makes "choices" an array of one object. dump()
    // escapes line breaks within the piece, so the payload stays on one line, and it throws on
    // invalid UTF-8, so a test that needs such bytes has to write its line by hand.
    return "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() + "\n\n";
}

// Server-sent events: each text is written as it stands, `gap` after the one before.
Step stream(std::vector<std::string> texts, std::chrono::milliseconds gap = 0ms)
{
    return [=](Exchange& ex) {
        ex.head(200, {{"Content-Type", "text/event-stream"}});
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // The pause goes between texts, not before the first, so `gap` measures silence inside
            // the body and adds nothing to the wait for the first piece.
            if (i > 0 && gap > 0ms) ex.pause(gap);
            // A failed send means the client has closed the connection, as it does after the end
            // mark; the remaining texts have no reader.
            if (!ex.send(texts[i])) return;
        }
    };
}

// Sends `texts` and then breaks the connection off inside the promised body.
Step dropAfter(std::vector<std::string> texts)
{
    return [=](Exchange& ex) {
        // The promised length is what makes the early end a failure. stream() promises none, and
        // its body may end without an end mark and still count as a complete reply.
        ex.head(200, {{"Content-Type", "text/event-stream"}, {"Content-Length", "100000"}});
        for (const auto& text : texts) ex.send(text);
    };
}

Step wholeReply(const json& reply)
{
    return status(200, reply.dump());
}

json replyWith(const json& content)
{
    return {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
}

const Step stall = [](Exchange& ex) { ex.stall(); };
// Returning without a response ends the connection unanswered, which the client reports as
// CONNECT; stall instead keeps it open and silent.
const Step hangUp = [](Exchange&) {};

// ---------------------------------------------------------------------------

bool isClosing(const PageEvent& event)
{
    // These names end a request, and eventsOf() counts them to know when to stop waiting. An
    // ending missing from this list would make every wait for it run to its full time limit.
    return event.name == "llm_done" || event.name == "llm_error" || event.name == "llm_abort" || event.name == "llm_test";
}

// One page for the whole suite: it is the real destination of every event.
class LlmClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static, so that the directory outlives the page that is destroyed in
        // TearDownTestSuite().
        static TempDir data;
        // Set before the page exists, so that whatever looks up the user's data directory from
        // then on finds the temporary one.
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        page = std::make_unique<PageHarness>();
    }
    // Destroyed here rather than left to the static pointer, which would be cleared only while the
    // process is exiting.
    static void TearDownTestSuite() { page.reset(); }

    void SetUp() override
    {
        // The page outlives the single test, and ids such as "r1" recur, so events left by an
        // earlier test would be counted as this one's. Loops that reuse an id within a test repeat
        // this line for the same reason.
        page->evaluate("window.__events = []");
        prefs->set("apiKey", "sk-test-key-0001");
    }

    void serve(TestHttpServer::Handler handler, LlmClient::Limits limits = {})
    {
        // A new server starts with no recorded requests, so each case of a loop can check its own
        // count. The client must come second because it is given the new server's address.
        server = std::make_unique<TestHttpServer>(std::move(handler));
        client = std::make_shared<LlmClient>(page->events(), prefs, server->url(""), limits);
    }

    // What the page received for `id` once `closings` requests under it have
    // ended, and a moment longer so that a stray later event would show.
    Events eventsOf(const std::string& id, std::size_t closings = 1)
    {
        // A wait for zero events with no time limit returns what the page holds at this moment.
        // Filtering by event.a keeps requests under other ids out, and the order of arrival is
        // preserved.
        auto mine = [&] {
            Events events;
            for (auto& event : page->waitForEvents(0, 0ms))
                if (event.a == id) events.push_back(event);
            return events;
        };
        // Running out of the 15 seconds is not reported here: the events so far are returned and
        // the caller's comparison fails with them on display. Two requests under one id need
        // `closings` of 2, or the second ending may be missed.
        page->runUntil([&] { return std::ranges::count_if(mine(), isClosing) >= static_cast<long>(closings); }, 15s);
        // The condition is never met, so the page's loop runs for the whole 50 ms.
        page->runUntil([] { return false; }, 50ms);
        return mine();
    }

    // The "llm_test" result of `id`.
    json testResult(const std::string& id)
    {
        auto events = eventsOf(id);
        // A fatal assertion needs a function that returns nothing, so the failure is recorded
        // without leaving the test and the caller gets a null value.
        if (events.size() != 1 || events[0].name != "llm_test") {
            ADD_FAILURE() << "expected one llm_test, got " << events.size() << " events";
            return {};
        }
        EXPECT_EQ(events[0].c, "");
        return json::parse(events[0].b);
    }

    // at() throws when fewer requests arrived, and parse() when the body is not JSON; either way
    // the test fails instead of comparing nonsense.
    json sentBody(std::size_t request = 0) { return json::parse(server->requests().at(request).body); }

    static inline std::unique_ptr<PageHarness> page;
    TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    CredentialStore credentials{dir / "credentials.json", CredentialStore::Backend::file};
    // Built from the two stores above it, so those must stay declared first. Members are destroyed
    // in reverse order, which lets go of the client before the server, and of both before the
    // preferences and their files.
    std::shared_ptr<PrefsStore> prefs = std::make_shared<PrefsStore>(defaults, credentials);
    std::unique_ptr<TestHttpServer> server;
    std::shared_ptr<LlmClient> client;
};

const std::string kHello = R"([{"role":"user","content":"hello"}])";

// ---------------------------------------------------------------------------
// Starting a request

TEST_F(LlmClientTest, SendsTheFixedBodyWithTheMessagesAndTheTrimmedKey)
{
    prefs->set("apiKey", " \t sk-abc\r\n");
    prefs->set("model", "other-model");  // only the connection test reads it
    serve(inTurn({stream({dataLine("hi"), "data: [DONE]\n"})}));
    // The member "extra" has no meaning to the client. It shows that messages go out as they were
    // given, nested arrays and nulls included, instead of being rebuilt from known fields.
    client->start("r1", R"([{"role":"system","content":"be brief","extra":[1,{"x":null}]},{"role":"user","content":"hello"}])", true);
    eventsOf("r1");

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-abc");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    // Both sides are parsed, so the order of members and the spacing do not matter, but a missing
    // or additional member fails.
    EXPECT_EQ(sentBody(), json::parse(R"({
        "model": "deepseek-flash",
        "messages": [{"role":"system","content":"be brief","extra":[1,{"x":null}]},{"role":"user","content":"hello"}],
        "stream": true, "temperature": 0.8, "thinking": {"type": "disabled"}, "max_tokens": 1000})"));
}

TEST_F(LlmClientTest, AnEmptyMessageListIsSent)
{
    serve(inTurn({wholeReply(replyWith("ok"))}));
    client->start("r1", "[]", false);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "ok", ""}, {"llm_done", "r1", "ok", ""}}));
    EXPECT_EQ(sentBody()["messages"], json::array());
    EXPECT_EQ(sentBody()["stream"], false);
}

TEST_F(LlmClientTest, RefusalsAreAnsweredAtOnceAndSendNothing)
{
    // A request that slipped through would be answered with 500 and show up as an HTTP_500 event
    // as well as in the request count.
    serve(inTurn({status(500)}));
    struct Case {
        std::string apiKey, messages, code, message;
    };
    // The brackets balance, so this is valid JSON and only its 600 levels of nesting can get it
    // refused.
    std::string deep = std::string(600, '[') + std::string(600, ']');
    // The blank key holds U+3000, so more than ASCII space counts as blank. The lists "[1]" and
    // the one ending in "x" show that each message must be an object: one wrong element refuses
    // the whole list.
    for (const auto& c : std::vector<Case>{
             // the key is looked at first
             {" \n\t\u3000", "not json", "NO_KEY", "请先登录后再用"},
             {"", kHello, "NO_KEY", "请先登录后再用"},
             {"k", "{}", "PARSE", "消息体无法解析"},
             {"k", "[1]", "PARSE", "消息体无法解析"},
             {"k", R"([{"role":"user"},"x"])", "PARSE", "消息体无法解析"},
             {"k", "null", "PARSE", "消息体无法解析"},
             {"k", "", "PARSE", "消息体无法解析"},
             {"k", R"([{"role":"user")", "PARSE", "消息体无法解析"},
             {"k", "[{\"content\":\"\xff\"}]", "PARSE", "消息体无法解析"},
             {"k", "[{\"content\":" + deep + "}]", "PARSE", "消息体无法解析"},
         }) {
        prefs->set("apiKey", c.apiKey);
        page->evaluate("window.__events = []");
        client->start("r1", c.messages, true);
        EXPECT_EQ(eventsOf("r1"), (Events{{"llm_error", "r1", c.code, c.message}})) << c.messages;
    }
    EXPECT_TRUE(server->requests().empty());
}

// ---------------------------------------------------------------------------
// Streamed replies

TEST_F(LlmClientTest, AStreamedReplyReachesThePagePieceByPieceAsItIsSent)
{
    // The service holds its second piece back until the page shows the first.
    std::promise<void> firstShown;
    // Shared because the handler that captures it must be copyable, which a plain future is not.
    auto shown = firstShown.get_future().share();
    serve([shown](Exchange& ex) {
        ex.head(200, {{"Content-Type", "text/event-stream"}});
        ex.send(dataLine("Hello"));
        // Bounded, so that a client that holds pieces back fails the assertion below instead of
        // leaving the server waiting for good.
        shown.wait_for(10s);
        ex.send(dataLine(", world") + "data: [DONE]\n\n");
    });
    client->start("r1", kHello, true);
    ASSERT_TRUE(page->runUntil([&] { return page->waitForEvents(0, 0ms).size() == 1; }));
    EXPECT_EQ(page->waitForEvents(0, 0ms), (Events{{"llm_delta", "r1", "Hello", ""}}));
    firstShown.set_value();

    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "Hello", ""},
                                      {"llm_delta", "r1", ", world", ""},
                                      {"llm_done", "r1", "Hello, world", ""}}));
}

TEST_F(LlmClientTest, OnlyDataLinesWithTextArePieces)
{
    // substr(6) takes off the "data: " of a finished line so that another prefix can stand before
    // the same payload. Each text ends in a single line break, so lines are judged one by one
    // without waiting for the blank line after an event. The choices list with a 3 in it carries a
    // good first choice, yet one element that is no object discards the line.
    serve(inTurn({stream({
        ": a comment\n",
        "event: message\n",
        " data: " + dataLine("indented").substr(6),  // not at the very start
        "DATA: " + dataLine("upper").substr(6),
        "data: {\"choices\":[{\"delta\":{}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n",
        "data: {\"choices\":[]}\n",
        "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}, 3]}\n",
        "data: not json\n",
        "data: done\n",
        "data:\t{\"choices\":[{\"delta\":{\"content\":\" a \"}}]}  \r\n",  // CR LF, tab and spaces around
        "data:{\"choices\":[{\"delta\":{\"content\":\"b\\n\"}}]}\r",    // CR alone
        "data: {\"choices\":[{\"delta\":{\"content\":\"c\xff\"}}]}\n",  // invalid UTF-8
        "data: [DONE]\n",
    })}));
    client->start("r1", kHello, true);
    // Space around the payload is dropped, but space inside the JSON string belongs to the text,
    // hence " a " with both its blanks. The stray byte 0xFF turns into U+FFFD rather than costing
    // the whole line, and the final event joins the three pieces.
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", " a ", ""},
                                      {"llm_delta", "r1", "b\n", ""},
                                      {"llm_delta", "r1", "c\uFFFD", ""},
                                      {"llm_done", "r1", " a b\nc\uFFFD", ""}}));
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(LlmClientTest, DoneEndsTheReadingWhateverTheSpacesAroundIt)
{
    // The last variant has no line end, so the text sent 20 ms later continues the same line. The
    // page must see the same two events: "a", and nothing of "after".
    for (std::string done : {"data:[DONE]\n", "data: [DONE]\n", "data:   [DONE] \t\n", "data: [DONE]"}) {
        // What follows the end mark is never read, even when the service goes on.
        serve(inTurn({stream({dataLine("a"), done, dataLine("after")}, 20ms)}));
        page->evaluate("window.__events = []");
        client->start("r1", kHello, true);
        EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "a", ""}, {"llm_done", "r1", "a", ""}})) << done;
    }
}

TEST_F(LlmClientTest, AStreamWithoutTextIsRetriedOnceThenDoneEmpty)
{
    // The single step answers both attempts. Twice without text ends a streamed request in an
    // empty llm_done, whereas a reply read whole ends in the error EMPTY.
    serve(inTurn({stream({": keep-alive\n", "data: [DONE]\n"})}));
    client->start("r1", kHello, true);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_done", "r1", "", ""}}));
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(LlmClientTest, AStreamThatBreaksAfterPiecesEndsInAnErrorWithoutRetry)
{
    // The second step is what a retry would receive. Pieces already shown cannot be taken back, so
    // a second attempt would append its text to "partial"; once a piece is out, the failure has to
    // be final.
    serve(inTurn({dropAfter({dataLine("par"), dataLine("tial")}), stream({dataLine("never")})}));
    client->start("r1", kHello, true);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "par", ""},
                                      {"llm_delta", "r1", "tial", ""},
                                      {"llm_error", "r1", "CONNECT", "连接被拒绝或中断"}}));
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(LlmClientTest, AConnectionLostBeforeAnyPieceIsRetried)
{
    // Nothing has reached the page when the first connection ends, so a second attempt cannot
    // duplicate text, and the page learns nothing of the first.
    serve(inTurn({hangUp, stream({dataLine("ok"), "data: [DONE]\n"})}));
    client->start("r1", kHello, true);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "ok", ""}, {"llm_done", "r1", "ok", ""}}));
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(LlmClientTest, LinesUpToTheLimitEndInTheUsualEvents)
{
    // 1,048,576 - 200 = 1,048,376 bytes, which leaves room for the "data: " and ": " put before
    // `big` below.
    const std::size_t lineLength = (1 << 20) - 200;  // just within 1 MiB
    std::string big(lineLength, 'x');
    // A data line as long whose piece a reply may hold: a member the client
    // does not read makes up the rest.
    const std::string text(400'000, 'y');
    json padded = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}, {"padding", ""}};
    // The size is taken while the padding is still empty, so it already includes that member's
    // name and quotes: 1,048,376 - 6 - 400,061 leaves 648,309 letters. 'p' needs no escaping, so
    // each adds exactly one byte.
    padded["padding"] = std::string(lineLength - std::string("data: ").size() - padded.dump().size(), 'p');
    const std::string longDataLine = "data: " + padded.dump();
    ASSERT_EQ(longDataLine.size(), lineLength);
    // The first two lines yield no event, one being no JSON and the other a comment, but they must
    // pass without failing the request. The 400,000 bytes of text in the third stay under the
    // separate limit on a reply's size.
    serve(inTurn({stream({"data: " + big + "\n", ": " + big + "\n", longDataLine + "\n", "data: [DONE]\n"})}));
    client->start("r1", kHello, true);
    auto events = eventsOf("r1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "llm_delta");
    EXPECT_EQ(events[0].b, text);
    EXPECT_EQ(events[1].name, "llm_done");
}

// What the page received, with each text given by its length: a failure
// shows a few lines instead of megabytes.
std::vector<std::string> outline(const Events& events)
{
    // For llm_error, b is the code and c the message, so both are kept in full. The id is left out
    // because eventsOf() has already selected by it.
    std::vector<std::string> lines;
    for (const auto& event : events)
        lines.push_back(event.name == "llm_delta" || event.name == "llm_done"
                            ? event.name + " of " + std::to_string(event.b.size())
                            : event.name + " " + event.b + " " + event.c);
    return lines;
}

// A reply streamed without end (a broken service or proxy) stops at the size
// a reply read whole may have: one error, no piece past it, the connection
// closed rather than read on.
TEST_F(LlmClientTest, AStreamedReplyEndsWhereItWouldPassWhatAReplyMayHold)
{
    // 524,288 bytes, counted over the text of the pieces and not over the lines that carry them.
    constexpr std::size_t kReplyLimit = 512 * 1024;
    const std::string tooLong = "llm_error TOO_LONG 回复过长，已停止接收";
    auto pieces = [](std::size_t size) { return "llm_delta of " + std::to_string(size); };
    std::string chinese;  // 100,000 characters, 300,000 bytes
    for (int i = 0; i < 100'000; ++i) chinese += "你";
    // Two pieces of 200,000 bytes fit and a third would make 600,000, so it is dropped whole
    // rather than cut. Four pieces of 131,072 reach 524,288 exactly, which is still allowed. The
    // Chinese text tells bytes from characters: two pieces are 600,000 bytes but only 200,000
    // characters, which a limit on characters would let through.
    struct Case {
        const char* name;
        std::string line;  // sent again and again
        std::size_t times;  // how often; 0: until the client hangs up
        std::vector<std::string> expected;
    } cases[] = {
        {"200 KB pieces without end", dataLine(std::string(200'000, 'x')), 0, {pieces(200'000), pieces(200'000), tooLong}},
        {"one piece past the limit", dataLine(std::string(kReplyLimit + 1, 'x')), 1, {tooLong}},
        {"pieces that reach the limit exactly", dataLine(std::string(kReplyLimit / 4, 'x')), 4,
         {pieces(kReplyLimit / 4), pieces(kReplyLimit / 4), pieces(kReplyLimit / 4), pieces(kReplyLimit / 4),
          "llm_done of " + std::to_string(kReplyLimit)}},
        {"a character of three bytes counts as three", dataLine(chinese), 0, {pieces(chinese.size()), tooLong}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->evaluate("window.__events = []");
        auto hungUp = std::make_shared<std::atomic<bool>>(false);
        // hungUp is shared with the handler because the handler outlives this round of the loop:
        // its server is replaced only by the next serve().
        serve([line = c.line, times = c.times, hungUp](Exchange& ex) {
            ex.head(200, {{"Content-Type", "text/event-stream"}});
            // Bounded all the same, so that a client that reads on fails the
            // test instead of the machine.
            const std::size_t sends = times ? times : (32 << 20) / line.size();
            // For the 200 KB pieces the bound works out at 33,554,432 / 200,056, that is 167
            // lines, far beyond the three that the client needs to reach its limit.
            for (std::size_t i = 0; i < sends; ++i) {
                if (!ex.send(line)) {
                    *hungUp = true;
                    return;
                }
            }
            // A client that read all the bounded lines meets silence here, so hungUp stays false
            // and the check on the connection fails.
            if (times) ex.send("data: [DONE]\n\n");
            else ex.stall();
        });
        client->start("r1", kHello, true);
        EXPECT_EQ(outline(eventsOf("r1")), c.expected);
        // This holds even for the single oversized piece, where no text has reached the page:
        // TOO_LONG is final, unlike a line that never ends, which is tried again.
        EXPECT_EQ(server->requests().size(), 1u) << "no retry";
        if (!c.times) {
            EXPECT_TRUE(page->runUntil([&] { return hungUp->load(); }, 10s)) << "the connection stays open";
        }
    }
}

TEST_F(LlmClientTest, AStreamLineThatNeverEndsFailsTheRequest)
{
    // `requests` tells the two cases apart where the error is the same: an oversized line counts
    // as a transport failure, retried only while the page has seen no piece.
    struct Case {
        const char* name;
        std::vector<std::string> before;  // whole lines first
        Events expected;
        std::size_t requests;
    } cases[] = {
        {"before any piece: retried, then the failure", {}, {{"llm_error", "r1", "NETWORK", "服务器返回的数据过大"}}, 2},
        {"after a piece: the failure at once",
         {dataLine("a")},
         {{"llm_delta", "r1", "a", ""}, {"llm_error", "r1", "NETWORK", "服务器返回的数据过大"}},
         1},
    };
    for (const auto& c : cases) {
        page->evaluate("window.__events = []");
        serve([&](Exchange& ex) {
            ex.head(200, {{"Content-Type", "text/event-stream"}});
            for (const auto& line : c.before) ex.send(line);
            // No line break follows, so the client must give up on an unfinished line. The loop
            // has no bound of its own and stops only when a send fails because the client closed
            // the connection.
            ex.send("data: ");
            std::string x(4096, 'x');
            while (ex.send(x)) {
            }
        });
        client->start("r1", kHello, true);
        EXPECT_EQ(eventsOf("r1"), c.expected) << c.name;
        EXPECT_EQ(server->requests().size(), c.requests) << c.name;
    }
}

// The request's time-out bounds the wait for the reply's head, the idle time
// the silences within its body; both, here shortened, from both sides.
TEST_F(LlmClientTest, EachTimeLimitEndsOnlyTheWaitItIsFor)
{
    // The limits lie well apart so that each delay below crosses one at a time; the 20 s for the
    // whole transfer are out of reach of all the cases.
    const LlmClient::Limits limits{.idle = 300ms, .request = 1500ms, .transfer = 20s};
    // The pause comes before `then` sends anything, so the client spends it waiting for the head
    // of the reply.
    auto answerAfter = [](std::chrono::milliseconds delay, Step then) {
        return [=](Exchange& ex) {
            ex.pause(delay);
            then(ex);
        };
    };
    const Events timedOut{{"llm_error", "r1", "TIMEOUT", "连接 DeepSeek 超时（网络较慢或被限流）"}};
    // 800 ms before the head is past the idle time of 300 but within the 1500 of the request, so
    // the reply arrives; 2500 ms is past both. Inside a body, 100 ms is within the idle time,
    // while 800 ms ends the stream although the request's limit is not reached.
    struct Case {
        const char* name;
        bool stream;
        Step answer;
        Events expected;
    } cases[] = {
        {"a whole reply slower than the idle time", false, answerAfter(800ms, wholeReply(replyWith("late"))),
         {{"llm_delta", "r1", "late", ""}, {"llm_done", "r1", "late", ""}}},
        {"a whole reply slower than the time-out", false, answerAfter(2500ms, wholeReply(replyWith("never"))), timedOut},
        {"a stream pausing within the idle time", true, stream({dataLine("a"), dataLine("b")}, 100ms),
         {{"llm_delta", "r1", "a", ""}, {"llm_delta", "r1", "b", ""}, {"llm_done", "r1", "ab", ""}}},
        {"a stream pausing past the idle time", true, stream({dataLine("a"), dataLine("b")}, 800ms),
         {{"llm_delta", "r1", "a", ""}, timedOut[0]}},
    };
    for (const auto& c : cases) {
        page->evaluate("window.__events = []");
        serve(c.answer, limits);
        client->start("r1", kHello, c.stream);
        EXPECT_EQ(eventsOf("r1"), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Replies read whole

TEST_F(LlmClientTest, AWholeReplyArrivesInOnePieceUnchanged)
{
    // Blank text is still text: it is neither trimmed nor treated as empty, which would bring a
    // second request.
    serve(inTurn({wholeReply(replyWith("  \n "))}));
    client->start("r1", kHello, false);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "  \n ", ""}, {"llm_done", "r1", "  \n ", ""}}));
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(LlmClientTest, AWholeReplyWithoutTextTwiceIsEmpty)
{
    // A status of 200 does not make a reply: a body that gives no text, for whatever reason, is
    // tried once more and then reported as EMPTY. The last body, at 600,000 letters, exceeds the
    // limit, and unlike a stream it does not end in TOO_LONG.
    for (const Step& empty : std::vector<Step>{
             wholeReply({{"choices", json::array()}}),
             wholeReply(replyWith(nullptr)),
             status(200, "<html>not json</html>"),
             // larger than what is read of a body: cut, it no longer reads as JSON
             wholeReply(replyWith(std::string(600'000, 'y'))),
         }) {
        serve(inTurn({empty}));
        page->evaluate("window.__events = []");
        client->start("r1", kHello, false);
        EXPECT_EQ(eventsOf("r1"), (Events{{"llm_error", "r1", "EMPTY", "模型返回为空"}}));
        EXPECT_EQ(server->requests().size(), 2u);
    }
}

// ---------------------------------------------------------------------------
// Failed replies

TEST_F(LlmClientTest, StatusesAreRetriedOnceOnlyWhenTheServiceMayRecover)
{
    struct Case {
        int status;
        std::size_t attempts;
    };
    // 429 and the 5xx codes may pass with time and get a second attempt; the other 4xx codes blame
    // the request itself, which would fail the same way again. The message comes from
    // error.message in the body, and only one error is shown even after two attempts.
    for (auto [code, attempts] : std::vector<Case>{{429, 2}, {503, 2}, {500, 2}, {400, 1}, {401, 1}, {404, 1}}) {
        serve(inTurn({status(code, R"({"error":{"message":"no luck","type":"x"}})")}));
        page->evaluate("window.__events = []");
        client->start("r1", kHello, true);
        EXPECT_EQ(eventsOf("r1"), (Events{{"llm_error", "r1", "HTTP_" + std::to_string(code), "no luck"}})) << code;
        EXPECT_EQ(server->requests().size(), attempts) << code;
    }
}

TEST_F(LlmClientTest, ASecondAttemptThatSucceedsEndsTheRequestNormally)
{
    // The 503 of the first attempt must leave no trace on the page; only the second attempt's
    // events appear.
    serve(inTurn({status(503, "busy"), wholeReply(replyWith("fine"))}));
    client->start("r1", kHello, false);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "fine", ""}, {"llm_done", "r1", "fine", ""}}));
}

TEST_F(LlmClientTest, ErrorMessagesAreCutTo300Characters)
{
    // "é" as e + U+0301: one character of three bytes.
    const std::string e = "e\u0301";
    auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    // 301 marked letters are 602 code points and 903 bytes, and the cut leaves 300 letters, 900
    // bytes. Counting code points would keep only 150, and counting bytes could split a letter
    // from its accent. A body that is not JSON is shown untrimmed, line break included, and an
    // empty one gets a fixed text.
    for (auto [sent, shown] : std::vector<std::pair<std::string, std::string>>{
             {repeat(e, 300), repeat(e, 300)},
             {repeat(e, 301), repeat(e, 300)},
             {"<html><body>Bad Gateway</body></html>\n", "<html><body>Bad Gateway</body></html>\n"},
             {"", "请求失败"},
         }) {
        serve(inTurn({status(400, sent)}));
        page->evaluate("window.__events = []");
        client->start("r1", kHello, true);
        EXPECT_EQ(eventsOf("r1"), (Events{{"llm_error", "r1", "HTTP_400", shown}}));
    }
}

TEST_F(LlmClientTest, TransportFailuresAreRetriedThenReported)
{
    auto closed = std::make_unique<TestHttpServer>(hangUp);
    // The address has to be read while the server still exists; its port is then one that refuses
    // connections.
    std::string refused = closed->url("");
    closed.reset();  // nothing listens there any more

    struct Case {
        std::string base, code, message;
    };
    // The name ending in .invalid can never resolve, as that ending is reserved for such use. The
    // last two addresses are turned down for their form and come out as NETWORK, each with its own
    // text.
    for (const auto& c : std::vector<Case>{
             {refused, "CONNECT", "连接被拒绝或中断"},
             {"http://nonexistent.invalid", "DNS", "无法解析 nonexistent.invalid 这个域名"},
             {"not an address", "NETWORK", "网址无效"},
             {"ftp://127.0.0.1", "NETWORK", "不支持的网址"},
         }) {
        // Made directly, since serve() would point the client at a running server.
        auto direct = std::make_shared<LlmClient>(page->events(), prefs, c.base);
        page->evaluate("window.__events = []");
        direct->start("r1", kHello, true);
        EXPECT_EQ(eventsOf("r1"), (Events{{"llm_error", "r1", c.code, c.message}})) << c.base;
    }
}

// ---------------------------------------------------------------------------
// Abort

TEST_F(LlmClientTest, AnAbortBeforeTheRequestRunsEndsItWithZero)
{
    // Had the request gone out, this answer would never come, so the closing event can only be due
    // to the abort.
    serve(inTurn({stall}));
    client->start("r1", kHello, true);
    client->abort("r1");
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_abort", "r1", "0", ""}}));
}

TEST_F(LlmClientTest, AnAbortDuringTheWaitBeforeTheRetryEndsItWithZero)
{
    serve(inTurn({status(503), stream({dataLine("never")})}));
    client->start("r1", kHello, true);
    ASSERT_TRUE(server->waitForRequests(1));
    // The pause must be long enough for the 503 to be read and shorter than the client's wait
    // before its retry. An earlier abort would hit the first attempt, a later one the second.
    std::this_thread::sleep_for(100ms);  // the 503 has been read: the client waits
    client->abort("r1");
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_abort", "r1", "0", ""}}));
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(LlmClientTest, AnAbortWhileTheStreamWaitsForDataEndsItAtOnceWithZero)
{
    serve(inTurn({[](Exchange& ex) {
        stream({dataLine("one "), dataLine("two")})(ex);
        ex.stall();
    }}));
    client->start("r1", kHello, true);
    // Both pieces must have arrived first, so that the abort falls into the silence after them and
    // not between lines.
    ASSERT_TRUE(page->runUntil([&] { return page->waitForEvents(0, 0ms).size() == 2; }));
    client->abort("r1");
    // The count is 0 although seven characters were shown: an abort that cuts off a waiting read
    // reports zero. A real count comes only from a request that finds the mark at its next line,
    // as in the test with two requests under one id.
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "one ", ""},
                                      {"llm_delta", "r1", "two", ""},
                                      {"llm_abort", "r1", "0", ""}}));
}

TEST_F(LlmClientTest, AnAbortOfAnIdThatIsNotRunningEmitsNothingAndTheIdStaysUsable)
{
    serve(inTurn({wholeReply(replyWith("again"))}));
    // Nothing runs under this id yet. The abort must leave no mark behind, or the start that
    // follows would be stopped by it.
    client->abort("r1");
    client->start("r1", kHello, false);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_delta", "r1", "again", ""}, {"llm_done", "r1", "again", ""}}));
    client->abort("r1");
    // The request is over, so the second abort has nothing to end; the wait gives a wrong extra
    // event time to show.
    page->runUntil([] { return false; }, 100ms);
    EXPECT_EQ(page->waitForEvents(0, 0ms).size(), 2u);
}

TEST_F(LlmClientTest, TwoRequestsUnderOneIdBothRunAndAnAbortStopsTheOlderAtItsNextLine)
{
    // The first request streams slowly; the second, registered later under
    // the same id, hangs. The abort cancels only the second, and the first
    // notices the mark at its next line, counting what it received.
    std::string thumbs = "\U0001F44D\U0001F3FD";  // one character of two code points
    std::promise<void> aborted;
    auto abortedSeen = aborted.get_future().share();
    serve([&, abortedSeen](Exchange& ex) {
        // The "stream" flag tells the two requests apart regardless of the order in which the
        // server takes them up.
        if (json::parse(ex.request().body)["stream"] == false) return ex.stall();
        ex.head(200, {{"Content-Type", "text/event-stream"}});
        ex.send(dataLine("ab") + dataLine(thumbs));
        abortedSeen.wait_for(10s);
        ex.send(dataLine("late") + "data: [DONE]\n");
    });
    client->start("r1", kHello, true);
    ASSERT_TRUE(page->runUntil([&] { return page->waitForEvents(0, 0ms).size() == 2; }));
    client->start("r1", kHello, false);
    ASSERT_TRUE(server->waitForRequests(2));
    // Both requests must have reached the server by now, or the abort could find only the first
    // and cancel that one instead.
    client->abort("r1");
    aborted.set_value();

    auto events = eventsOf("r1", 2);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (PageEvent{"llm_delta", "r1", "ab", ""}));
    EXPECT_EQ(events[1], (PageEvent{"llm_delta", "r1", thumbs, ""}));
    // The two endings come from separate requests, so their order is open and they are counted
    // rather than compared by position. The streaming one reports 3: "a", "b" and the thumb, whose
    // two code points are one character. Its line "late" is dropped.
    std::vector<PageEvent> closings(events.begin() + 2, events.end());
    EXPECT_TRUE(std::ranges::count(closings, PageEvent{"llm_abort", "r1", "3", ""}) == 1) << "the streaming request";
    EXPECT_TRUE(std::ranges::count(closings, PageEvent{"llm_abort", "r1", "0", ""}) == 1) << "the cancelled request";
}

TEST_F(LlmClientTest, ANewStartRightAfterAnAbortClearsTheMark)
{
    // The aborted request's cancelled read is then a plain transport failure:
    // retried (its send fails at once) and reported under the shared id.
    // The server may take up a request it has received later than the next
    // one: the first is known to stall only once its handler has said so.
    std::promise<void> firstStalls;
    auto stalling = firstStalls.get_future();
    std::atomic<int> calls{0};
    serve([&](Exchange& ex) {
        // Only the first call may stall and set the promise; setting it twice would throw.
        if (calls++ == 0) {
            firstStalls.set_value();
            return ex.stall();
        }
        stream({dataLine("new"), "data: [DONE]\n"})(ex);
    });
    client->start("r1", kHello, true);
    ASSERT_EQ(stalling.wait_for(10s), std::future_status::ready) << "the first request never reached the service";
    client->abort("r1");
    client->start("r1", kHello, true);

    auto events = eventsOf("r1", 2);
    // The three events are this error, the piece "new" and its llm_done. The error may fall
    // before, between or after the other two, so the test counts them and does not compare a list.
    EXPECT_EQ(std::ranges::count(events, PageEvent{"llm_error", "r1", "NETWORK", "请求已取消"}), 1)
        << ::testing::PrintToString(events);
    EXPECT_EQ(std::ranges::count(events, PageEvent{"llm_done", "r1", "new", ""}), 1) << ::testing::PrintToString(events);
    EXPECT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
}

TEST_F(LlmClientTest, ManyRequestsStreamAtOnce)
{
    // More than the machine has cores, each holding its thread while it waits.
    constexpr int requests = 24;
    std::promise<void> allArrived;
    // No handler answers until all 24 requests are in. A client that ran fewer at a time would
    // leave the rest unsent, and waitForRequests() below would report it.
    auto gate = allArrived.get_future().share();
    serve([gate](Exchange& ex) {
        gate.wait_for(10s);
        stream({dataLine("x"), "data: [DONE]\n"})(ex);
    });
    for (int i = 0; i < requests; ++i) client->start("r" + std::to_string(i), kHello, true);
    EXPECT_TRUE(server->waitForRequests(requests));
    allArrived.set_value();
    for (int i = 0; i < requests; ++i) {
        std::string id = "r" + std::to_string(i);
        EXPECT_EQ(eventsOf(id), (Events{{"llm_delta", id, "x", ""}, {"llm_done", id, "x", ""}}));
    }
}

// ---------------------------------------------------------------------------
// Connection test

TEST_F(LlmClientTest, ConnectionTestReportsTheServiceAnswer)
{
    // The reply's own model name wins over the one asked for, "OK." loses the blanks and line
    // breaks around it, and 3.0 tokens come out as the integer 3.
    serve(inTurn({status(200, R"({
        "model": "deepseek-v9", "choices": [{"message": {"content": " \n OK.\n"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 12, "completion_tokens": 3.0, "completion_tokens_details": {"reasoning_tokens": 1}}})")}));
    client->testConnection("t1", "sk-abcdefghijkl", "deepseek-chat");
    json result = testResult("t1");
    ASSERT_TRUE(result.is_object());
    // The time differs from run to run, so it is checked for its range and then removed to let the
    // rest be compared exactly.
    EXPECT_GE(result["ms"].get<long long>(), 0);
    result.erase("ms");
    EXPECT_EQ(result, json::parse(R"({"ok": true, "http": 200, "model": "deepseek-v9", "reply": "OK.", "finish": "stop",
        "prompt_tokens": 12, "completion_tokens": 3, "reasoning_tokens": 1, "keyTail": "sk-ab…ijkl"})"));

    EXPECT_EQ(server->requests().at(0).header("Authorization"), "Bearer sk-abcdefghijkl");
    EXPECT_EQ(sentBody(), json::parse(R"({"model": "deepseek-chat",
        "messages": [{"role": "user", "content": "Reply with the single word: OK"}],
        "stream": false, "temperature": 0, "thinking": {"type": "disabled"}, "max_tokens": 64})"));
}

TEST_F(LlmClientTest, ConnectionTestOfAnEmptyOrStrangeReplyStillSucceeds)
{
    // The first three bodies are not objects, so the model falls back to the argument "m1". The
    // last is an object whose model is an empty string, and that is taken as it stands. A token
    // count given as the text "7" counts as 0, not 7.
    for (std::string body : {"", "[]", "<html>hi</html>", R"({"model": "", "choices": [1], "usage": {"prompt_tokens": "7"}})"}) {
        serve(inTurn({status(200, body)}));
        page->evaluate("window.__events = []");
        client->testConnection("t1", "sk-key", "m1");
        json result = testResult("t1");
        result.erase("ms");
        json expected = {{"ok", true}, {"http", 200}, {"model", body.starts_with("{") ? "" : "m1"}, {"reply", ""}, {"finish", ""},
                         {"prompt_tokens", 0}, {"completion_tokens", 0}, {"reasoning_tokens", 0}, {"keyTail", ""}};
        EXPECT_EQ(result, expected) << body;
    }
}

TEST_F(LlmClientTest, ConnectionTestPicksKeyAndModelFromArgumentsThenPreferences)
{
    struct Case {
        std::string keyArgument, keyPref, modelArgument, modelPref;
        std::string sentKey, sentModel, keyTail;
    };
    // A blank argument gives way to the preference. Both arguments and the stored key are trimmed,
    // but the stored model is sent with its blanks. keyTail joins the first five and last four
    // characters: "sk-argument" gives "sk-ar…ment". Below eight characters it is empty; at eight
    // the two parts overlap, so "12345678" shows its 5 twice.
    for (const auto& c : std::vector<Case>{
             {"  sk-argument \t", "sk-pref", " m-arg ", "m-pref", "sk-argument", "m-arg", "sk-ar…ment"},
             {" \t ", "\n sk-pref1 \n", "  ", " m-pref ", "sk-pref1", " m-pref ", "sk-pr…ref1"},
             {"", "sk-preference", "", "", "sk-preference", "deepseek-flash", "sk-pr…ence"},
             {"1234567", "", "", "", "1234567", "deepseek-flash", ""},
             {"12345678", "", "", "", "12345678", "deepseek-flash", "12345…5678"},
         }) {
        prefs->set("apiKey", c.keyPref);
        prefs->set("model", c.modelPref);
        serve(inTurn({wholeReply(replyWith("OK"))}));
        page->evaluate("window.__events = []");
        client->testConnection("t1", c.keyArgument, c.modelArgument);
        json result = testResult("t1");
        EXPECT_EQ(result["keyTail"], c.keyTail) << c.sentKey;
        EXPECT_EQ(server->requests().at(0).header("Authorization"), "Bearer " + c.sentKey);
        EXPECT_EQ(sentBody()["model"], c.sentModel);
    }
}

TEST_F(LlmClientTest, ConnectionTestWithoutAKeyAnswersAtOnce)
{
    serve(inTurn({status(200)}));
    prefs->set("apiKey", " \n ");
    client->testConnection("t1", "", "m");
    // Compared with "ms" included: without a request the time is exactly 0, not merely small.
    EXPECT_EQ(testResult("t1"),
              json::parse(R"({"ok": false, "ms": 0, "http": 0, "code": "NO_KEY", "error": "请先填写 DeepSeek API Key"})"));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(LlmClientTest, ConnectionTestRetriesOnceAndReportsTheSecondOutcome)
{
    std::string longBody(1000, 'z');
    struct Case {
        std::vector<Step> steps;
        int http;
        std::string code, error;
        std::size_t attempts;
    };
    // When the attempts differ, the second decides everything: 429 followed by a lost connection
    // gives CONNECT with http 0, not 429. The 401 and 400 are final at once, and the 1000 letters
    // of the last body are cut to 300.
    for (const auto& c : std::vector<Case>{
             {{status(503, "busy")}, 503, "HTTP_503", "busy", 2},
             {{status(429), hangUp}, 0, "CONNECT", "连接被拒绝或中断", 2},
             {{hangUp, status(502, "bad gateway")}, 502, "HTTP_502", "bad gateway", 2},
             {{status(401, R"({"error":{"message":"Authentication Fails"}})")}, 401, "HTTP_401", "Authentication Fails", 1},
             {{status(400, longBody)}, 400, "HTTP_400", longBody.substr(0, 300), 1},
         }) {
        serve(inTurn(c.steps));
        page->evaluate("window.__events = []");
        client->testConnection("t1", "sk-key", "m");
        json result = testResult("t1");
        // A retry comes only after a wait, so two attempts take at least 700 ms; a single one may
        // take next to no time.
        EXPECT_GE(result["ms"].get<long long>(), c.attempts == 2 ? 700 : 0) << c.code;
        result.erase("ms");
        EXPECT_EQ(result, (json{{"ok", false}, {"http", c.http}, {"code", c.code}, {"error", c.error}})) << c.code;
        EXPECT_EQ(server->requests().size(), c.attempts) << c.code;
    }
}

TEST_F(LlmClientTest, ConnectionTestTimeIncludesTheWaitBeforeTheRetry)
{
    serve(inTurn({status(503), wholeReply(replyWith("OK"))}));
    client->testConnection("t1", "sk-key", "m");
    json result = testResult("t1");
    EXPECT_EQ(result["ok"], true);
    EXPECT_GE(result["ms"].get<long long>(), 700);
}

TEST_F(LlmClientTest, AnAbortedConnectionTestReportsACancelledRequest)
{
    serve(inTurn({stall}));
    client->testConnection("t1", "sk-key", "m");
    ASSERT_TRUE(server->waitForRequests(1));
    client->abort("t1");
    json result = testResult("t1");
    result.erase("ms");
    // An aborted connection test still ends in llm_test, not in llm_abort, so whoever waits for
    // its result gets one. The cancellation is not retried either, as the single request shows.
    EXPECT_EQ(result, (json{{"ok", false}, {"http", 0}, {"code", "NETWORK"}, {"error", "请求已取消"}}));
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(LlmClientTest, TwoConnectionTestsUnderOneIdBothReport)
{
    // The second test neither replaces nor cancels the first, so the page has to expect two
    // results under the same id.
    serve(inTurn({wholeReply(replyWith("OK"))}));
    client->testConnection("t1", "sk-key", "m");
    client->testConnection("t1", "sk-key", "m");
    auto events = eventsOf("t1", 2);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) EXPECT_EQ(json::parse(event.b)["ok"], true);
}

TEST_F(LlmClientTest, AKeyWithALineBreakInsideIsNeverPutInAHeader)
{
    // It would end the header early and let the rest pass as headers of its own.
    serve(inTurn({wholeReply(replyWith("OK"))}));
    // The line break is inside the key, where trimming the ends does not reach it, so the refusal
    // has to come when the header is built.
    prefs->set("apiKey", "sk-abc\r\nX-Injected: 1");
    client->start("r1", kHello, false);
    EXPECT_EQ(eventsOf("r1"), (Events{{"llm_error", "r1", "NETWORK", "请求头含有换行或空字符"}}));

    client->testConnection("t1", "sk-abcdefgh\n", "m");  // only spaces and tabs leave the argument
    json result = testResult("t1");
    result.erase("ms");
    EXPECT_EQ(result, (json{{"ok", false}, {"http", 0}, {"code", "NETWORK"}, {"error", "请求头含有换行或空字符"}}));
    // Covers both calls above: neither of them got as far as the server.
    EXPECT_TRUE(server->requests().empty());
}

// ---------------------------------------------------------------------------
// Reading replies and failure texts, without the network

TEST(LlmClientTexts, ContentAndPieceWalkChoicesToTheirText)
{
    // The two readings mark missing text differently: content() gives an empty string, so absent
    // and empty look the same, while piece() gives no value for either, which keeps empty pieces
    // off the page.
    struct Case {
        std::string text;
        std::string content;                 // reading it as a whole reply
        std::optional<std::string> piece;    // reading it as a stream payload
    };
    // The first choice supplies the text, yet all the choices must be objects: the "b" after a
    // good first choice voids the reply. A wrong type at any level, such as an object for
    // "choices" or the number 7 for "content", reads as no text and does not throw.
    for (const auto& c : std::vector<Case>{
             {R"({"choices":[{"message":{"content":" hi "}}]})", " hi ", std::nullopt},
             {R"({"choices":[{"delta":{"content":" hi "}}]})", "", " hi "},
             {R"({"choices":[{"delta":{"content":""}}]})", "", std::nullopt},
             {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a", std::nullopt},
             {R"({"choices":[{"message":{"content":"a"}},"b"]})", "", std::nullopt},
             {R"({"choices":[]})", "", std::nullopt},
             {R"({"choices":{"message":{"content":"a"}}})", "", std::nullopt},
             {R"({"choices":[{"message":"a"}]})", "", std::nullopt},
             {R"({"choices":[{"message":{"content":7}}]})", "", std::nullopt},
             {R"([{"choices":[{"message":{"content":"a"}}]}])", "", std::nullopt},
             {"not json", "", std::nullopt},
             {"", "", std::nullopt},
         }) {
        EXPECT_EQ(LlmClient::content(c.text), c.content) << c.text;
        EXPECT_EQ(LlmClient::piece(c.text), c.piece) << c.text;
    }
}

TEST(LlmClientTexts, HumanErrorTakesTheServiceMessageElseTheBody)
{
    const std::string html = "<!DOCTYPE html>\n<html><body><h1>502 Bad Gateway</h1></body></html>\n";
    // Only a string at error.message replaces the body; with any other shape the page gets the raw
    // text. An empty message is still used as given, so the fixed text appears for an empty body
    // alone, and nothing is trimmed.
    for (auto [body, message] : std::vector<std::pair<std::string, std::string>>{
             {"", "请求失败"},
             {"   ", "   "},
             {R"({"error":{"message":"  Rate limit  ","type":"x"}})", "  Rate limit  "},
             {R"({"error":{"message":""}})", ""},
             {R"({"error":"boom"})", R"({"error":"boom"})"},
             {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
             {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
             {R"({"message":"top"})", R"({"message":"top"})"},
             {R"([{"error":{"message":"m"}}])", R"([{"error":{"message":"m"}}])"},
             {R"("just a string")", R"("just a string")"},
             {html, html},
         })
        EXPECT_EQ(LlmClient::humanError(body), message) << body;
}

TEST(LlmClientTexts, NetCodeNamesTheFailureKinds)
{
    using Failure = LlmClient::NetFailure;
    // The placeholder "D" shows up in an expected message wherever the error's own description is
    // passed on, and is absent where a fixed text replaces it.
    auto url = [](UrlError error, std::string description = "D") {
        return Error{static_cast<int>(error), std::move(description)};
    };
    // A certificate with a bad date is reported as NETWORK, not as SSL like the other certificate
    // errors. The cancelled, unsupported and unknown errors also fall through to NETWORK with
    // their description. The host given as the second argument appears only in the DNS text.
    for (auto [error, expected] : std::vector<std::pair<Error, Failure>>{
             {url(UrlError::cannotFindHost), {"DNS", "无法解析 api.example.com 这个域名"}},
             {url(UrlError::dnsLookupFailed), {"DNS", "无法解析 api.example.com 这个域名"}},
             {url(UrlError::cannotConnectToHost), {"CONNECT", "连接被拒绝或中断"}},
             {url(UrlError::networkConnectionLost), {"CONNECT", "连接被拒绝或中断"}},
             {url(UrlError::timedOut), {"TIMEOUT", "连接 DeepSeek 超时（网络较慢或被限流）"}},
             {url(UrlError::secureConnectionFailed), {"SSL", "HTTPS 握手失败：D"}},
             {url(UrlError::serverCertificateUntrusted), {"SSL", "HTTPS 握手失败：D"}},
             {url(UrlError::clientCertificateRejected), {"SSL", "HTTPS 握手失败：D"}},
             {url(UrlError::serverCertificateHasBadDate), {"NETWORK", "D"}},
             {url(UrlError::cancelled, "请求已取消"), {"NETWORK", "请求已取消"}},
             {url(UrlError::unsupportedURL), {"NETWORK", "D"}},
             {url(UrlError::unknown, "curl said no"), {"NETWORK", "curl said no"}},
             {urlError(UrlError::dataLengthExceedsMaximum), {"NETWORK", "服务器返回的数据过大"}},
         })
        EXPECT_EQ(LlmClient::netCode(error, "api.example.com"), expected) << error.code;
}

}  // namespace
}  // namespace pellora::test
