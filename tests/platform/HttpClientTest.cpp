/*
 * Checks HttpClient and its streams against small servers run by the tests: what is sent, how the
 * response comes back and which error code a failure ends in. A handler lambda plays the server's
 * side, while the test takes the answer either piece by piece, through send() and the stream it
 * returns, or whole, through load() and its callback. Promises and pauses set the order of events
 * between the two sides, so a test can tell what the client knew at a given moment. Failures are
 * compared as integers, with 0 for success. What a handler refers to is declared before its
 * server, so that it outlives it.
 */
#include "platform/HttpClient.h"

#include "support/Poll.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

using namespace pellora;
using pellora::test::TestHttpServer;
using namespace std::chrono_literals;

namespace {

using Exchange = TestHttpServer::Exchange;

// A limit for readLine of 1048576 bytes, far above the lines sent in the tests that use it, so
// that the limit is never why a read fails.
constexpr std::size_t anyLine = 1 << 20;

// Every line of the body, or the failure that ended the reading.
Result<std::vector<std::string>> readLines(HttpStream& stream)
{
    std::vector<std::string> lines;
    for (;;) {
        auto line = stream.readLine(anyLine);
        if (!line.ok()) return line.error();
        // An empty optional is the end of the body. An empty line comes as an optional holding an
        // empty string and is kept.
        if (!line.value()) return lines;
        lines.push_back(*line.value());
    }
}

// Runs `load` and waits for its report; a hang fails the test instead of blocking it.
Result<HttpData> loadAndWait(HttpClient& client, HttpRequest request)
{
    std::promise<Result<HttpData>> report;
    auto future = report.get_future();
    client.load(std::move(request), [&](Result<HttpData> result) { report.set_value(std::move(result)); });
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no report";
        // The callback refers to the local `report`, so returning now would leave a late answer
        // writing into a dead object. There is no result to return either, hence the end of the
        // whole process.
        std::abort();
    }
    return future.get();
}

// Gives 0 for success, so that a table row can state success and failure in the same int column.
template <class T>
int codeOf(const Result<T>& result)
{
    return result.ok() ? 0 : result.error().code;
}

// Results carry their code as a plain int, so the enumerator is cast before the two are compared.
constexpr int code(UrlError error) { return static_cast<int>(error); }

}  // namespace

TEST(HttpClient, SendsMethodPathHeadersAndBodyWithTheClientHeadersAdded)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(200); });
    // X-Both is set here and again in the request with another value. The request's own value must
    // win, while Accept, which only the client sets, is added.
    HttpClient client({.headers = {{"Accept", "application/json"}, {"X-Both", "client"}}});
    auto stream = client.send({.method = "POST",
                               .url = server.url("/chat/completions?x=1"),
                               .headers = {{"Content-Type", "application/json"}, {"X-Both", "request"}},
                               .body = R"({"a":1})"});
    // Waits for the head of the answer. By then the server has taken in the request, so requests()
    // can be read below without a further wait.
    ASSERT_TRUE(stream->response().ok());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/chat/completions?x=1");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-Both"), "request");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST(HttpClient, StatusAndHeadersAreKnownBeforeTheBody)
{
    std::promise<void> bodyMaySend;
    // share() makes the future copyable, so the handler can hold its own copy by value.
    auto bodyGate = bodyMaySend.get_future().share();
    TestHttpServer server([bodyGate](Exchange& ex) {
        ex.head(429, {{"Retry-After", "3"}});
        // Holds the body back until the test has looked at the status and headers. The wait has a
        // bound so that the handler still ends if an assertion makes the test return before it
        // opens the gate.
        bodyGate.wait_for(10s);
        ex.send("too many");
    });
    HttpClient client;
    auto stream = client.send({.url = server.url()});

    auto response = stream->response();
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response.value().status, 429);
    // The server sent "Retry-After"; the lower-case lookup shows that case does not matter in
    // header names.
    EXPECT_EQ(response.value().header("retry-after"), "3");
    bodyMaySend.set_value();
    // The cap is above the 8 bytes sent, so this read runs to the end of the body.
    auto body = stream->read(1000);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value(), "too many");
}

struct LinesCase {
    const char* name;
    std::vector<std::string> chunks;  // sent apart, so that endings may straddle them
    std::vector<std::string> lines;
};

class HttpClientLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(HttpClientLines, SplitsTheBodyIntoLines)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200, {{"Content-Type", "text/event-stream"}});
        for (const auto& chunk : GetParam().chunks) {
            ex.send(chunk);
            // The pause gives a chunk time to arrive on its own. Without it several could be
            // delivered together, and the cases about endings split between chunks would test
            // nothing.
            ex.pause(20ms);
        }
    });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    auto lines = readLines(*stream);
    ASSERT_TRUE(lines.ok()) << lines.error().message;
    EXPECT_EQ(lines.value(), GetParam().lines);
}

// CR, LF and CRLF each end one line. In CRLFAcrossChunks the LF that opens the second chunk
// belongs to the CR before it; counted by itself it would add an empty line after "a". In
// CRThenCRLF the first CR ends one empty line and the CRLF a second, so there are two and not
// three. Text after the last ending still counts as a line, but an ending at the very end adds no
// empty line after it.
INSTANTIATE_TEST_SUITE_P(
    Endings, HttpClientLines,
    ::testing::Values(
        LinesCase{"LF", {"data: a\n\ndata: b\n\n"}, {"data: a", "", "data: b", ""}},
        LinesCase{"CR", {"a\rb\r"}, {"a", "b"}},
        LinesCase{"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
        LinesCase{"CRLFAcrossChunks", {"a\r", "\nb\r", "\n"}, {"a", "b"}},
        LinesCase{"CRThenCRLF", {"\r\r\n"}, {"", ""}},
        LinesCase{"FinalLineUnterminated", {"a\n", "b"}, {"a", "b"}},
        LinesCase{"LineAcrossChunks", {"da", "ta: x", "\n"}, {"data: x"}},
        LinesCase{"Empty", {}, {}}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(HttpClient, ReadStopsAtItsCap)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(500, std::string(10000, 'x')); });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    // Reaching the cap is a success here: 4097 of the 10000 bytes come back. This differs from
    // readLine's limit and from bodyLimit, where going past is an error.
    auto body = stream->read(4097);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value().size(), 4097u);
}

TEST(HttpClient, ABodyLargerThanTheReaderKeepsUpWithArrivesWhole)
{
    std::string blob(5 << 20, '\0');
    // The pattern repeats after 251 bytes, a prime, starting 0, 138, 25. A block lost, doubled or
    // moved by a power of two therefore puts the bytes out of step and shows in the comparison.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7919 % 251);
    TestHttpServer server([&](Exchange& ex) { ex.respond(200, blob); });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    std::this_thread::sleep_for(200ms);  // let the unread bytes pile up to the hold-back
    auto body = stream->read(SIZE_MAX);
    ASSERT_TRUE(body.ok()) << body.error().message;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 5 MiB.
    EXPECT_TRUE(body.value() == blob);
}

TEST(HttpClient, LoadReportsTheWholeResponseOnTheCompletionQueue)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(201, "created", {{"X-Id", "7"}}); });
    HttpClient client;
    std::atomic<bool> onQueue{false};
    std::promise<Result<HttpData>> report;
    client.load({.method = "POST", .url = server.url("/asr"), .body = "{}"}, [&](Result<HttpData> result) {
        // Stored before the promise is fulfilled, because set_value wakes the test, which goes on
        // to read the flag.
        onQueue = client.completionQueue().isCurrent();
        report.set_value(std::move(result));
    });
    auto future = report.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto result = future.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().response.status, 201);
    EXPECT_EQ(result.value().response.header("X-Id"), "7");
    EXPECT_EQ(result.value().body, "created");
    EXPECT_TRUE(onQueue);
}

TEST(HttpClient, FollowsRedirects)
{
    TestHttpServer server([](Exchange& ex) {
        // The Location is relative, so the client has to resolve it against the address it asked
        // for. The second answer echoes its path, which shows where the request landed.
        if (ex.request().path == "/old") ex.respond(302, {}, {{"Location", "/new"}});
        else ex.respond(200, ex.request().path);
    });
    HttpClient client;
    auto result = loadAndWait(client, {.url = server.url("/old")});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().response.status, 200);
    EXPECT_EQ(result.value().body, "/new");
}

TEST(HttpClient, NeverFollowsARedirectFromHttpsToHttp)
{
    // Where a followed redirect would land in clear.
    TestHttpServer plain([](Exchange& ex) { ex.respond(200, "in clear"); });
    TestHttpServer secure(
        [&](Exchange& ex) {
            const std::string& path = ex.request().path;
            if (path == "/same") return ex.respond(307, "moved", {{"Location", "/landed"}});
            if (path == "/lower") return ex.respond(307, "moved", {{"Location", plain.url("/clear")}});
            if (path == "/lower-308") return ex.respond(308, "moved", {{"Location", plain.url("/clear")}});
            // First a redirect within https, which is followed, then the one down to http, which
            // is not. The rule has to hold at every hop, not just the first.
            if (path == "/lower-later") return ex.respond(302, "", {{"Location", "/lower"}});
            ex.respond(200, "secure " + path);
        },
        {.tls = true});
    // The server's certificate is handed to the client so that the TLS connection is accepted;
    // without that the requests would fail before any redirect.
    HttpClient client({.trustedCertificates = secure.certificateFile()});

    struct Case {
        const char* path;
        int status;
        // The body that load() reports. For a redirect that is not followed it is empty, although
        // the server sent "moved" with it.
        std::string body;
    } cases[] = {
        {"/same", 200, "secure /landed"},  // https to https is followed
        {"/lower", 307, ""},                // the answer is the redirect itself
        {"/lower-308", 308, ""},
        {"/lower-later", 307, ""},          // also after a redirect that was followed
    };
    for (const auto& c : cases) {
        // A 307 or 308 keeps the method and the body, so following one down to http would send
        // this message again unencrypted.
        auto streamed = client.send({.method = "POST", .url = secure.url(c.path), .body = "{\"messages\":[]}"});
        auto head = streamed->response();
        ASSERT_TRUE(head.ok()) << c.path << ": " << head.error().message;
        EXPECT_EQ(head.value().status, c.status) << c.path;
        auto loaded = loadAndWait(client, {.method = "POST", .url = secure.url(c.path), .body = "{}"});
        ASSERT_TRUE(loaded.ok()) << c.path << ": " << loaded.error().message;
        EXPECT_EQ(loaded.value().response.status, c.status) << c.path;
        EXPECT_EQ(loaded.value().body, c.body) << c.path;
    }
    // Has to come before the last part of the test, which does reach `plain`.
    EXPECT_TRUE(plain.requests().empty()) << "the message went out in clear";

    // From http the same redirect is followed: nothing was protected to begin with.
    TestHttpServer start([&](Exchange& ex) { ex.respond(307, "", {{"Location", plain.url("/clear")}}); });
    auto loaded = loadAndWait(client, {.url = start.url()});
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().body, "in clear");
}

// Bounded reading: a peer cannot make the client keep what it sends.

TEST(HttpClientBounds, AWholeBodyPastItsLimitFails)
{
    struct Case {
        std::size_t length;
        // The limit is 1000 bytes and is itself allowed: 1000 passes and 1001 fails. The last row,
        // 16 MiB, is a body that goes on long after the limit.
        int expected;
    } cases[] = {{1000, 0}, {1001, code(UrlError::dataLengthExceedsMaximum)}, {1 << 24, code(UrlError::dataLengthExceedsMaximum)}};
    for (const auto& c : cases) {
        TestHttpServer server([&](Exchange& ex) {
            ex.head(200);  // no length: the body runs until the server stops
            std::string chunk(std::min<std::size_t>(c.length, 65536), 'x');
            // The last chunk is cut to what remains. For 16 MiB this would be 256 chunks of 65536
            // bytes, but send gives false once the client has hung up, and the handler then stops.
            for (std::size_t sent = 0; sent < c.length; sent += chunk.size())
                if (!ex.send(std::string_view(chunk).substr(0, c.length - sent))) return;
        });
        HttpClient client;
        auto loaded = loadAndWait(client, {.url = server.url(), .bodyLimit = 1000});
        EXPECT_EQ(codeOf(loaded), c.expected) << c.length;
        if (loaded.ok()) {
            EXPECT_EQ(loaded.value().body.size(), c.length);
        }
    }
}

TEST(HttpClientBounds, ALineLongerThanAskedEndsTheRequest)
{
    // The limit passed to readLine is 100 and counts the text without its ending: 100 characters
    // and a line feed pass, 101 fail. It holds in the same way for a last line that has no ending.
    struct Case {
        std::string body;
        std::vector<std::string> lines;  // read before the failure, if any
        bool fails;
    } cases[] = {
        {std::string(100, 'x') + "\n", {std::string(100, 'x')}, false},
        {std::string(101, 'x') + "\n", {}, true},
        {"ok\r\n" + std::string(101, 'x'), {"ok"}, true},  // a last line without its ending
        {"ok\n" + std::string(100, 'x'), {"ok", std::string(100, 'x')}, false},
    };
    for (const auto& c : cases) {
        TestHttpServer server([&](Exchange& ex) { ex.respond(200, c.body); });
        HttpClient client;
        auto stream = client.send({.url = server.url()});
        std::vector<std::string> lines;
        // Starts as a success without a line, just to have a value; the loop assigns it before
        // testing it. Afterwards it holds how the reading ended, either the end of the body or the
        // error.
        Result<std::optional<std::string>> line = std::optional<std::string>();
        while ((line = stream->readLine(100)).ok() && line.value()) lines.push_back(*line.value());
        EXPECT_EQ(lines, c.lines) << c.body.size();
        EXPECT_EQ(codeOf(line), c.fails ? code(UrlError::dataLengthExceedsMaximum) : 0) << c.body.size();
    }
}

TEST(HttpClientBounds, AStreamWithoutLineBreaksIsCutOffAtTheLimit)
{
    std::promise<void> gone;
    TestHttpServer server([&](Exchange& ex) {
        ex.head(200);
        std::string x(4096, 'x');
        ex.send("data: ");
        // Sends without a line break until the client closes the connection. The 6 bytes of "data:
        // " and 256 blocks of 4096 already exceed the limit of 1048576.
        while (ex.send(x)) {
        }
        gone.set_value();  // the client hung up
    });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    EXPECT_EQ(codeOf(stream->readLine(1 << 20)), code(UrlError::dataLengthExceedsMaximum));
    EXPECT_EQ(codeOf(stream->readLine(1 << 20)), code(UrlError::dataLengthExceedsMaximum));  // and stays failed
    // The stream is still alive at this point, so it is the failed read that closed the connection
    // and not the stream's destruction.
    EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

// Time-outs: short ones here; the services use seconds.

TEST(HttpClientTimeouts, NoBytesForTheIdleTimeFails)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200);
        ex.send("data: 1\n");
        ex.stall();
    });
    // The first line arrives at once and is read normally. The stall after it then outlasts the
    // 300 ms, and the second read fails.
    HttpClient client({.idleTimeout = 300ms});
    auto stream = client.send({.url = server.url()});
    EXPECT_TRUE(stream->readLine(anyLine).ok());
    EXPECT_EQ(codeOf(stream->readLine(anyLine)), code(UrlError::timedOut));
}

TEST(HttpClientTimeouts, ASteadyStreamLongerThanTheIdleTimeRunsToItsEnd)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200);
        // Eight lines with 100 ms after each make about 800 ms, twice either limit below, while a
        // single silence stays well under 400 ms. The stream may finish only if neither limit is
        // applied to the whole transfer.
        for (int i = 0; i < 8; ++i) {
            ex.send("data: " + std::to_string(i) + "\n");
            ex.pause(100ms);
        }
    });
    HttpClient client({.idleTimeout = 400ms});
    auto stream = client.send({.url = server.url(), .timeout = 400ms});
    auto lines = readLines(*stream);
    ASSERT_TRUE(lines.ok()) << lines.error().message;
    EXPECT_EQ(lines.value().size(), 8u);
}

// Which limit bounds which wait: the request's own time-out the wait for the
// head, the idle time-out the silences of the body. Each boundary, from both
// sides, with the other limit out of the way.
TEST(HttpClientTimeouts, EachLimitBoundsItsOwnWait)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds idle;
        // Covers the head only. In the first row the head takes 600 ms, three times the idle time,
        // and still passes because 2 s are allowed. In the fourth the body is silent for 300 ms,
        // past the 200 ms given here, and passes because the idle time of 900 ms applies by then.
        // With no value the idle time bounds the head too.
        std::optional<std::chrono::milliseconds> timeout;
        std::chrono::milliseconds headAfter;  // the server thinks this long before it answers
        std::chrono::milliseconds bodyGap;    // and then is silent this long inside the body
        bool timesOut;
    } cases[] = {
        {"a head slower than the idle time comes within the time-out", 200ms, 2s, 600ms, 0ms, false},
        {"a head slower than the time-out", 10s, 300ms, 900ms, 0ms, true},
        {"without a time-out the idle time bounds the head", 300ms, std::nullopt, 900ms, 0ms, true},
        {"a gap in the body shorter than the idle time", 900ms, 200ms, 0ms, 300ms, false},
        {"a gap in the body longer than the idle time", 300ms, 10s, 0ms, 900ms, true},
    };
    for (const auto& c : cases) {
        TestHttpServer server([&](Exchange& ex) {
            ex.pause(c.headAfter);
            ex.head(200);
            ex.send("data: 1\n");
            ex.pause(c.bodyGap);
            ex.send("data: 2\n");
        });
        HttpClient client({.idleTimeout = c.idle});
        auto stream = client.send({.url = server.url(), .timeout = c.timeout});
        auto lines = readLines(*stream);
        if (c.timesOut) {
            // Both kinds of wait end in the same code, so the table tells them apart by which of
            // the two limits is short.
            EXPECT_EQ(codeOf(lines), code(UrlError::timedOut)) << c.name;
        } else {
            ASSERT_TRUE(lines.ok()) << c.name << ": " << lines.error().message;
            EXPECT_EQ(lines.value(), (std::vector<std::string>{"data: 1", "data: 2"})) << c.name;
        }
    }
}

TEST(HttpClientTimeouts, TheTransferLimitBoundsTheWholeRequest)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200);
        while (ex.send("data: more\n")) ex.pause(50ms);
    });
    // A line every 50 ms keeps the idle limit of 10 s from being reached, and the server never
    // ends the body by itself. Only the transfer limit can end this request.
    HttpClient client({.idleTimeout = 10s, .transferLimit = 400ms});
    auto stream = client.send({.url = server.url()});
    EXPECT_EQ(codeOf(readLines(*stream)), code(UrlError::timedOut));
}

// Cancellation

class HttpClientCancel : public ::testing::Test {
protected:
    // Cancels from a second thread, because the test's own thread is blocked in the read or load
    // being cancelled. Call it at most once in a test: assigning over a thread that has not been
    // joined ends the process.
    void cancelSoon(std::chrono::milliseconds delay)
    {
        canceller_ = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            // Taken before cancel(), so it is already written when the cancelled read returns and
            // the test thread uses it.
            cancelledAt_ = std::chrono::steady_clock::now();
            cancellation_->cancel();
        });
    }
    void TearDown() override
    {
        // Runs after a failed assertion as well. Destroying a thread that is still joinable would
        // end the process; tests that never called cancelSoon have nothing to join.
        if (canceller_.joinable()) canceller_.join();
    }

    std::shared_ptr<Cancellation> cancellation_ = std::make_shared<Cancellation>();
    std::thread canceller_;
    std::chrono::steady_clock::time_point cancelledAt_;
};

TEST_F(HttpClientCancel, EndsTheWaitForTheHead)
{
    TestHttpServer server([](Exchange& ex) { ex.stall(); });
    HttpClient client;
    auto stream = client.send({.url = server.url(), .cancellation = cancellation_});
    // With the request at the server, the cancellation falls in the wait for the head and not in
    // the connecting.
    ASSERT_TRUE(server.waitForRequests(1));
    cancelSoon(0ms);
    EXPECT_EQ(codeOf(stream->response()), code(UrlError::cancelled));
}

TEST_F(HttpClientCancel, EndsTheWaitForMoreOfTheBody)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200);
        ex.send("data: first\n");
        ex.stall();
    });
    HttpClient client;
    auto stream = client.send({.url = server.url(), .cancellation = cancellation_});
    // Once a line has been read the head is past, so the next read waits in the body.
    ASSERT_TRUE(stream->readLine(anyLine).ok());
    cancelSoon(100ms);
    auto line = stream->readLine(anyLine);
    // Printed for information only. No limit is asserted, so a slow machine does not fail the
    // test.
    auto latency = std::chrono::steady_clock::now() - cancelledAt_;
    EXPECT_EQ(codeOf(line), code(UrlError::cancelled));
    std::cout << "[ measure  ] cancel to failed read: "
              << std::chrono::duration<double, std::milli>(latency).count() << " ms\n";
}

TEST_F(HttpClientCancel, CancelledBeforeTheStartNothingIsSent)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(200); });
    HttpClient client;
    // Cancelled before either call. Both send and load must notice this at the start, and the
    // server must see no request at all.
    cancellation_->cancel();
    auto stream = client.send({.url = server.url(), .cancellation = cancellation_});
    EXPECT_EQ(codeOf(stream->response()), code(UrlError::cancelled));
    auto loaded = loadAndWait(client, {.url = server.url(), .cancellation = cancellation_});
    EXPECT_EQ(codeOf(loaded), code(UrlError::cancelled));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientCancel, ReportsALoadAsCancelled)
{
    TestHttpServer server([](Exchange& ex) { ex.stall(); });
    HttpClient client;
    // Started first because loadAndWait blocks. The delay gives the load time to get under way.
    cancelSoon(100ms);
    auto loaded = loadAndWait(client, {.url = server.url(), .cancellation = cancellation_});
    EXPECT_EQ(codeOf(loaded), code(UrlError::cancelled));
}

// Failures of the connection and of the address

struct ServerFailureCase {
    const char* name;
    TestHttpServer::Handler handler;
    UrlError expected;
};

class HttpClientServerFailure : public ::testing::TestWithParam<ServerFailureCase> {};

TEST_P(HttpClientServerFailure, MapsOntoItsCode)
{
    TestHttpServer server(GetParam().handler);
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    // One read is enough for failures before the head and inside the body, since a failed head is
    // reported by read() too.
    EXPECT_EQ(codeOf(stream->read(SIZE_MAX)), code(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, HttpClientServerFailure,
    ::testing::Values(
        ServerFailureCase{"DroppedMidBody",
                          [](Exchange& ex) {
                              // Promises 100 bytes and sends 10, so the client can tell the broken
                              // connection from a finished body.
                              ex.head(200, {{"Content-Length", "100"}});
                              ex.send("only ten b");
                          },
                          UrlError::networkConnectionLost},
        ServerFailureCase{"ClosedWithoutAnswer", [](Exchange&) {}, UrlError::networkConnectionLost},
        ServerFailureCase{"Garbage", [](Exchange& ex) { ex.send("garbage\r\n\r\n"); }, UrlError::unknown}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(HttpClient, LinesBeforeADropStillArriveThenTheReadFails)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200, {{"Content-Length", "100"}});
        // 23 of the 100 promised bytes. "data: c" has no ending, and because the connection broke
        // it is not handed out as a last line, as it would be at the proper end of a body.
        ex.send("data: a\ndata: b\ndata: c");
    });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    EXPECT_EQ(stream->readLine(anyLine).value(), "data: a");
    EXPECT_EQ(stream->readLine(anyLine).value(), "data: b");
    EXPECT_EQ(codeOf(stream->readLine(anyLine)), code(UrlError::networkConnectionLost));
}

TEST(HttpClient, ARefusedConnectionCannotConnect)
{
    std::string url;
    {
        TestHttpServer gone([](Exchange&) {});
        // The address is copied out and the server destroyed at the end of the block, which leaves
        // a port where nobody listens.
        url = gone.url();
    }
    HttpClient client;
    EXPECT_EQ(codeOf(client.send({.url = url})->response()), code(UrlError::cannotConnectToHost));
}

TEST(HttpClient, AnUnknownHostIsNotFound)
{
    HttpClient client;
    // The .invalid domain is reserved for names that must not resolve, so the lookup fails on any
    // ordinary network.
    EXPECT_EQ(codeOf(client.send({.url = "http://nonexistent.invalid/"})->response()),
              code(UrlError::cannotFindHost));
}

TEST(HttpClient, AddressesThatCannotBeUsedFailWithoutARequest)
{
    HttpClient client;
    // Two kinds of refusal: text that does not form a usable address gives badURL, while a
    // well-formed address with a scheme other than http or https gives unsupportedURL. Both ways
    // of sending must agree.
    for (auto [url, expected] : std::vector<std::pair<std::string, UrlError>>{
             {"", UrlError::badURL},
             {"not a url", UrlError::badURL},
             {"http://", UrlError::badURL},
             {"https://exa mple.com/", UrlError::badURL},
             {"ftp://127.0.0.1/x", UrlError::unsupportedURL},
             {"file:///etc/passwd", UrlError::unsupportedURL},
         }) {
        EXPECT_EQ(codeOf(client.send({.url = url})->response()), code(expected)) << url;
        EXPECT_EQ(codeOf(loadAndWait(client, {.url = url})), code(expected)) << url;
    }
}

TEST(HttpClient, AHeaderWithALineBreakOrNulIsRefusedWithoutARequest)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(200); });
    HttpClient client;
    // A line break would end the header early and let the rest go out as a header of its own, as
    // the first value shows. The third is built with its length of 5, or it would stop at the NUL
    // and be just "key".
    for (const std::string& value : std::vector<std::string>{"key\r\nX-Injected: 1", "key\n", std::string("key\0x", 5)}) {
        auto response = client.send({.url = server.url("/"), .headers = {{"Authorization", "Bearer " + value}}})->response();
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().code, code(UrlError::unknown));
        EXPECT_EQ(response.error().message, "请求头含有换行或空字符");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ManyRequestsRunAtOnce)
{
    constexpr int count = 40;
    std::promise<void> release;
    auto gate = release.get_future().share();
    TestHttpServer server([gate](Exchange& ex) {
        // Answers are held until all 80 requests have arrived. A client that let only some run at
        // a time would leave the rest waiting behind them, and the count below would not be
        // reached.
        gate.wait_for(10s);  // answers only once every request is in
        ex.respond(200, ex.request().path);
    });
    HttpClient client;
    std::vector<std::unique_ptr<HttpStream>> streams;
    // Atomic because the callbacks run on the client's completion queue while the test reads the
    // counters.
    std::atomic<int> loaded{0}, reported{0};
    for (int i = 0; i < count; ++i) {
        streams.push_back(client.send({.url = server.url("/s" + std::to_string(i))}));
        // `i` is captured by value, since the callback runs after the loop has moved on. The paths
        // /s and /l, each with its number, show that no answer reaches the wrong request.
        client.load({.url = server.url("/l" + std::to_string(i))}, [&, i](Result<HttpData> result) {
            if (result.ok() && result.value().body == "/l" + std::to_string(i)) ++loaded;
            // Counted after `loaded`, so that once `reported` reaches 40 the other counter is
            // final.
            ++reported;
        });
    }
    EXPECT_TRUE(server.waitForRequests(2 * count));
    release.set_value();
    for (int i = 0; i < count; ++i) EXPECT_EQ(streams[i]->read(100).value(), "/s" + std::to_string(i));
    pellora::test::waitUntil([&] { return reported == count; }, 10s);
    EXPECT_EQ(loaded, count);
}

TEST(HttpClient, DestroyingTheClientCancelsWhatRuns)
{
    TestHttpServer server([](Exchange& ex) { ex.stall(); });
    std::unique_ptr<HttpStream> stream;
    // Stays empty until the callback has run, which separates no report from a report of failure.
    std::optional<Result<HttpData>> loaded;
    {
        HttpClient client;
        stream = client.send({.url = server.url()});
        client.load({.url = server.url()}, [&](Result<HttpData> result) { loaded = std::move(result); });
        // Both requests must be under way before the block ends and the client is destroyed.
        ASSERT_TRUE(server.waitForRequests(2));
    }
    // The stream outlives its client and must still answer, with the cancellation as its error.
    EXPECT_EQ(codeOf(stream->response()), code(UrlError::cancelled));
    // Read without a wait or a lock: the client's destructor must not return before the callback
    // has run.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(codeOf(*loaded), code(UrlError::cancelled));
}
