#include "platform/TcpListener.h"

#include "support/RawClient.h"

#include <gtest/gtest.h>

#include <future>

using namespace pellora;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t port = 8443;

std::unique_ptr<TcpListener> makeListener()
{
    std::string error;
    auto listener = TcpListener::create("pellora.test.listener", port, error);
    EXPECT_TRUE(listener) << error;
    return listener;
}

}  // namespace

TEST(TcpListenerTest, ReleasedFromItsOwnHandlerItClosesEverythingAndFreesThePort)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    std::promise<void> ready;
    std::promise<std::optional<Endpoint>> accepted;
    listener->start({
        .ready = [&] { ready.set_value(); },
        .failed = {},
        .accepted =
            [&](const std::shared_ptr<TcpConnection>& connection) {
                accepted.set_value(connection->remote());
                listener.reset();  // on the pool's own thread, with this connection still open
            },
    });
    ASSERT_EQ(ready.get_future().wait_for(5s), std::future_status::ready);

    test::RawClient client(port);
    auto remote = accepted.get_future();
    ASSERT_EQ(remote.wait_for(5s), std::future_status::ready);
    auto endpoint = remote.get();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->host, "127.0.0.1");
    EXPECT_NE(endpoint->port, 0);
    EXPECT_EQ(client.readToEnd(), "");  // the open connection was closed with the listener

    auto next = makeListener();
    ASSERT_TRUE(next);
    std::promise<std::string> outcome;
    next->start({
        .ready = [&] { outcome.set_value("ready"); },
        .failed = [&](const std::string& error) { outcome.set_value(error); },
        .accepted = {},
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "ready");
}
