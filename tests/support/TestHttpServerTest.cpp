/*
 * Talks to the test server over plain loopback sockets, so the bytes on the wire are compared and
 * not what an HTTP library would make of them. Both tests give the server a handler and send one
 * request through `exchange`; the first then compares the whole answer and the request as the
 * server recorded it. The second runs the exchange on a thread of its own, since its handler
 * stalls and the server has to be destroyed while the client is still reading.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace pellora::test;
using namespace std::chrono_literals;

namespace {

// Sends `request` on a fresh connection and returns all the server wrote before closing.
std::string exchange(int port, const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    // recv gives 0 once the server closes and -1 on an error; both end the loop, so this returns
    // only when the connection is over.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    return answer;
}

}  // namespace

TEST(TestHttpServer, RecordsTheRequestAndWritesTheAnswerAsGiven)
{
    TestHttpServer server([](TestHttpServer::Exchange& ex) {
        ex.head(200, {{"Content-Type", "text/event-stream"}});
        ex.send("data: 1\n\n");
        ex.pause(10ms);
        ex.send("data: 2\n\n");
    });
    auto answer = exchange(server.port(),
                           "POST /asr?x=1 HTTP/1.1\r\nHost: here\r\nContent-Length: 4\r\nAuthorization: Bearer t\r\n\r\nbody");

    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
              "data: 1\n\ndata: 2\n\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/asr?x=1");
    // Sent as "Authorization" and looked up in lower case: the name's case must not matter.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer t");
    EXPECT_EQ(requests[0].body, "body");
}

TEST(TestHttpServer, StoppingEndsAStallAndClosesTheConnection)
{
    // These outlive the server's block, because the client thread goes on writing `answer` until
    // it is joined.
    std::string answer;
    std::thread client;
    std::promise<void> answered;
    {
        TestHttpServer server([&](TestHttpServer::Exchange& ex) {
            ex.respond(404);
            answered.set_value();
            ex.stall();
        });
        client = std::thread([&, port = server.port()] { answer = exchange(port, "GET / HTTP/1.1\r\n\r\n"); });
        ASSERT_EQ(answered.get_future().wait_for(10s), std::future_status::ready);
    }
    // Only after the join is `answer` complete and free to be read from this thread.
    client.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 "));
}
