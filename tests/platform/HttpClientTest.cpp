#include "platform/HttpClient.h"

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

// Every line of the body, or the failure that ended the reading.
HttpResult<std::vector<std::string>> readLines(HttpStream& stream)
{
    std::vector<std::string> lines;
    for (;;) {
        auto line = stream.readLine();
        if (!line.ok()) return line.error();
        if (!line.value()) return lines;
        lines.push_back(*line.value());
    }
}

// Runs `load` and waits for its report; a hang fails the test instead of blocking it.
HttpResult<HttpData> loadAndWait(HttpClient& client, HttpRequest request)
{
    std::promise<HttpResult<HttpData>> report;
    auto future = report.get_future();
    client.load(std::move(request), [&](HttpResult<HttpData> result) { report.set_value(std::move(result)); });
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no report";
        std::abort();
    }
    return future.get();
}

template <class T>
int codeOf(const HttpResult<T>& result)
{
    return result.ok() ? 0 : result.error().code;
}

constexpr int code(UrlError error) { return static_cast<int>(error); }

}  // namespace

TEST(HttpClient, SendsMethodPathHeadersAndBodyWithTheClientHeadersAdded)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(200); });
    HttpClient client({.headers = {{"Accept", "application/json"}, {"X-Both", "client"}}});
    auto stream = client.send({.method = "POST",
                               .url = server.url("/chat/completions?x=1"),
                               .headers = {{"Content-Type", "application/json"}, {"X-Both", "request"}},
                               .body = R"({"a":1})"});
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
    auto bodyGate = bodyMaySend.get_future().share();
    TestHttpServer server([bodyGate](Exchange& ex) {
        ex.head(429, {{"Retry-After", "3"}});
        bodyGate.wait_for(10s);
        ex.send("too many");
    });
    HttpClient client;
    auto stream = client.send({.url = server.url()});

    auto response = stream->response();
    ASSERT_TRUE(response.ok());
    EXPECT_EQ(response.value().status, 429);
    EXPECT_EQ(response.value().header("retry-after"), "3");
    bodyMaySend.set_value();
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
            ex.pause(20ms);
        }
    });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    auto lines = readLines(*stream);
    ASSERT_TRUE(lines.ok()) << lines.error().description;
    EXPECT_EQ(lines.value(), GetParam().lines);
}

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
    auto body = stream->read(4097);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body.value().size(), 4097u);
}

TEST(HttpClient, ABodyLargerThanTheReaderKeepsUpWithArrivesWhole)
{
    std::string blob(5 << 20, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7919 % 251);
    TestHttpServer server([&](Exchange& ex) { ex.respond(200, blob); });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    std::this_thread::sleep_for(200ms);  // let the unread bytes pile up to the hold-back
    auto body = stream->read(SIZE_MAX);
    ASSERT_TRUE(body.ok()) << body.error().description;
    EXPECT_TRUE(body.value() == blob);
}

TEST(HttpClient, LoadReportsTheWholeResponseOnTheCompletionQueue)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(201, "created", {{"X-Id", "7"}}); });
    HttpClient client;
    std::atomic<bool> onQueue{false};
    std::promise<HttpResult<HttpData>> report;
    client.load({.method = "POST", .url = server.url("/asr"), .body = "{}"}, [&](HttpResult<HttpData> result) {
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
        if (ex.request().path == "/old") ex.respond(302, {}, {{"Location", "/new"}});
        else ex.respond(200, ex.request().path);
    });
    HttpClient client;
    auto result = loadAndWait(client, {.url = server.url("/old")});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().response.status, 200);
    EXPECT_EQ(result.value().body, "/new");
}

// Time-outs: short ones here; the services use seconds.

TEST(HttpClientTimeouts, NoBytesForTheIdleTimeFails)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200);
        ex.send("data: 1\n");
        ex.stall();
    });
    HttpClient client({.idleTimeout = 300ms});
    auto stream = client.send({.url = server.url()});
    EXPECT_TRUE(stream->readLine().ok());
    EXPECT_EQ(codeOf(stream->readLine()), code(UrlError::timedOut));
}

TEST(HttpClientTimeouts, ASteadyStreamLongerThanTheIdleTimeRunsToItsEnd)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200);
        for (int i = 0; i < 8; ++i) {
            ex.send("data: " + std::to_string(i) + "\n");
            ex.pause(100ms);
        }
    });
    HttpClient client({.idleTimeout = 400ms});
    auto stream = client.send({.url = server.url(), .timeout = 400ms});
    auto lines = readLines(*stream);
    ASSERT_TRUE(lines.ok()) << lines.error().description;
    EXPECT_EQ(lines.value().size(), 8u);
}

TEST(HttpClientTimeouts, TheRequestTimeoutBoundsTheWaitForTheHead)
{
    TestHttpServer server([](Exchange& ex) {
        ex.pause(200ms);  // bytes of the request went out: the idle clock would have restarted
        ex.stall();
    });
    HttpClient client({.idleTimeout = 10s});
    auto stream = client.send({.url = server.url(), .timeout = 300ms});
    EXPECT_EQ(codeOf(stream->response()), code(UrlError::timedOut));
}

TEST(HttpClientTimeouts, TheTransferLimitBoundsTheWholeRequest)
{
    TestHttpServer server([](Exchange& ex) {
        ex.head(200);
        while (ex.send("data: more\n")) ex.pause(50ms);
    });
    HttpClient client({.idleTimeout = 10s, .transferLimit = 400ms});
    auto stream = client.send({.url = server.url()});
    EXPECT_EQ(codeOf(readLines(*stream)), code(UrlError::timedOut));
}

// Cancellation

class HttpClientCancel : public ::testing::Test {
protected:
    void cancelSoon(std::chrono::milliseconds delay)
    {
        canceller_ = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            cancelledAt_ = std::chrono::steady_clock::now();
            cancellation_->cancel();
        });
    }
    void TearDown() override
    {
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
    ASSERT_TRUE(stream->readLine().ok());
    cancelSoon(100ms);
    auto line = stream->readLine();
    auto latency = std::chrono::steady_clock::now() - cancelledAt_;
    EXPECT_EQ(codeOf(line), code(UrlError::cancelled));
    std::cout << "[ measure  ] cancel to failed read: "
              << std::chrono::duration<double, std::milli>(latency).count() << " ms\n";
}

TEST_F(HttpClientCancel, CancelledBeforeTheStartNothingIsSent)
{
    TestHttpServer server([](Exchange& ex) { ex.respond(200); });
    HttpClient client;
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
    EXPECT_EQ(codeOf(stream->read(SIZE_MAX)), code(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, HttpClientServerFailure,
    ::testing::Values(
        ServerFailureCase{"DroppedMidBody",
                          [](Exchange& ex) {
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
        ex.send("data: a\ndata: b\ndata: c");
    });
    HttpClient client;
    auto stream = client.send({.url = server.url()});
    EXPECT_EQ(stream->readLine().value(), "data: a");
    EXPECT_EQ(stream->readLine().value(), "data: b");
    EXPECT_EQ(codeOf(stream->readLine()), code(UrlError::networkConnectionLost));
}

TEST(HttpClient, ARefusedConnectionCannotConnect)
{
    std::string url;
    {
        TestHttpServer gone([](Exchange&) {});
        url = gone.url();
    }
    HttpClient client;
    EXPECT_EQ(codeOf(client.send({.url = url})->response()), code(UrlError::cannotConnectToHost));
}

TEST(HttpClient, AnUnknownHostIsNotFound)
{
    HttpClient client;
    EXPECT_EQ(codeOf(client.send({.url = "http://nonexistent.invalid/"})->response()),
              code(UrlError::cannotFindHost));
}

TEST(HttpClient, AddressesThatCannotBeUsedFailWithoutARequest)
{
    HttpClient client;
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
    for (const std::string& value : std::vector<std::string>{"key\r\nX-Injected: 1", "key\n", std::string("key\0x", 5)}) {
        auto response = client.send({.url = server.url("/"), .headers = {{"Authorization", "Bearer " + value}}})->response();
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().code, code(UrlError::unknown));
        EXPECT_EQ(response.error().description, "请求头含有换行或空字符");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ManyRequestsRunAtOnce)
{
    constexpr int count = 40;
    std::promise<void> release;
    auto gate = release.get_future().share();
    TestHttpServer server([gate](Exchange& ex) {
        gate.wait_for(10s);  // answers only once every request is in
        ex.respond(200, ex.request().path);
    });
    HttpClient client;
    std::vector<std::unique_ptr<HttpStream>> streams;
    std::atomic<int> loaded{0}, reported{0};
    for (int i = 0; i < count; ++i) {
        streams.push_back(client.send({.url = server.url("/s" + std::to_string(i))}));
        client.load({.url = server.url("/l" + std::to_string(i))}, [&, i](HttpResult<HttpData> result) {
            if (result.ok() && result.value().body == "/l" + std::to_string(i)) ++loaded;
            ++reported;
        });
    }
    EXPECT_TRUE(server.waitForRequests(2 * count));
    release.set_value();
    for (int i = 0; i < count; ++i) EXPECT_EQ(streams[i]->read(100).value(), "/s" + std::to_string(i));
    for (int wait = 0; reported < count && wait < 1000; ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(loaded, count);
}

TEST(HttpClient, DestroyingTheClientCancelsWhatRuns)
{
    TestHttpServer server([](Exchange& ex) { ex.stall(); });
    std::unique_ptr<HttpStream> stream;
    std::optional<HttpResult<HttpData>> loaded;
    {
        HttpClient client;
        stream = client.send({.url = server.url()});
        client.load({.url = server.url()}, [&](HttpResult<HttpData> result) { loaded = std::move(result); });
        ASSERT_TRUE(server.waitForRequests(2));
    }
    EXPECT_EQ(codeOf(stream->response()), code(UrlError::cancelled));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(codeOf(*loaded), code(UrlError::cancelled));
}
