#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests, on an ephemeral port. Every
// connection carries one request, served on a thread of its own by the
// test's handler, and is closed when the handler returns.
//
//   TestHttpServer server([](auto& ex) { ex.respond(200, "hello"); });
//   client.send({.url = server.url("/hello")});
//
// With `tls` it speaks HTTPS, with a certificate of its own for 127.0.0.1
// that a client trusts through `certificateFile()`.
//
// What a handler can do with an exchange: answer at once (`respond`); send a
// head and then the body in pieces with pauses (`head`, `send`, `pause`), for
// instance server-sent events; wait until the test ends (`stall`); break off
// mid-body (send less than the head promised and return); answer garbage
// (`send` without `head`); return without a word, or reset the connection
// (`reset`). A server made on the port of one that has gone (`Options::port`)
// brings a host back that was down.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/HttpClient.h"
#include "support/TempDir.h"

#include <memory>

namespace pellora::test {

using Headers = HttpHeaders;

struct RecordedRequest {
    std::string method;
    std::string path;  // as sent, query included
    Headers headers;
    std::string body;

    std::string header(std::string_view name) const { return headerValue(headers, name); }
};

class TestHttpServer {
public:
    class Exchange;
    using Handler = std::function<void(Exchange&)>;

    struct Options {
        bool tls = false;
        int port = 0;  // 0: any free port
    };
    explicit TestHttpServer(Handler handler, Options options);
    explicit TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options{}) {}
    ~TestHttpServer();  // ends stalls and pauses, closes every connection, joins
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const;
    // The PEM file of the server's certificate; empty without TLS.
    std::string certificateFile() const;

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    // Waits until `count` requests have arrived; false when `timeout` passes first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // One connection's bytes, in clear or through TLS.
    class Channel;

private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);
    bool sleep(std::chrono::milliseconds duration);  // false when the server stops first

    Handler handler_;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

class TestHttpServer::Exchange {
public:
    const RecordedRequest& request() const { return request_; }

    // Status line and headers; "Connection: close" is added.
    void head(int status, const Headers& headers = {});
    // Raw bytes, as they are; false once the client has gone.
    bool send(std::string_view bytes);
    // A whole answer with its length.
    void respond(int status, std::string_view body = {}, Headers headers = {});
    // Waits; ends early, answering false, when the server stops.
    bool pause(std::chrono::milliseconds duration);
    // Waits until the server stops.
    void stall();
    // The connection ends with a reset (RST) instead of a close when the handler returns.
    void reset();

private:
    friend class TestHttpServer;
    Exchange(TestHttpServer& server, Channel& channel, RecordedRequest request)
        : server_(server), channel_(channel), request_(std::move(request)) {}

    TestHttpServer& server_;
    Channel& channel_;
    RecordedRequest request_;
};

}  // namespace pellora::test
