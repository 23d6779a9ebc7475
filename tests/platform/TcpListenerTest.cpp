/*
 * Drives a real TcpListener on a fixed local port and checks it from outside, through raw client
 * sockets and port blockers. The tests cover release from inside the accept handler, listening on
 * both loopback addresses, a start that fails as a whole, a network without ::1, and time limits
 * on a connection. Listeners come from makeListener, except in the forked child, and several are
 * started with tellingTheHost, whose reply shows the client's address as the listener saw it.
 * Since the port is shared, each listener has to give it up before the next one can start.
 */
#include "platform/TcpListener.h"

#include "support/RawClient.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

using namespace pellora;
using namespace std::chrono_literals;

namespace {

// Two of these tests running at once on the same network would collide here. The forked child
// further down does not, as it has a network namespace of its own.
constexpr std::uint16_t port = 8443;

// A failed create is recorded as a test failure and null is returned, so callers must assert the
// pointer before using it.
std::unique_ptr<TcpListener> makeListener()
{
    auto listener = TcpListener::create({.label = "pellora.test.listener", .port = port});
    EXPECT_TRUE(listener) << listener.error().message;
    return listener ? std::move(listener).value() : nullptr;
}

// Whether this system can listen on ::1 at all.
bool hasIpv6Loopback()
{
    // Port 0 lets the kernel pick a free port, so a failure speaks of the address and not of a
    // port already in use.
    test::PortBlocker probe(0, "::1");
    return probe.holding();
}

// Answers every connection with the peer's host as the listener saw it.
TcpListener::AcceptHandler tellingTheHost()
{
    return [](const std::shared_ptr<TcpConnection>& connection) {
        std::string host = connection->remote() ? connection->remote()->host : "none";
        // The completion handler holds a reference to the connection until the reply has gone out.
        // Its cancel then ends the stream, which is what lets the client's read finish.
        connection->send(host, Body(), [connection](const Result<void>&) { connection->cancel(); });
    };
}

}  // namespace

TEST(TcpListenerTest, ReleasedFromItsOwnHandlerItClosesEverythingAndFreesThePort)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    std::promise<std::optional<Endpoint>> accepted;
    auto started = listener->start([&](const std::shared_ptr<TcpConnection>& connection) {
        // The peer is read before the reset, which destroys the listener while its handler is
        // still running. A second connection would make set_value throw; the test opens just one.
        accepted.set_value(connection->remote());
        listener.reset();  // on the pool's own thread, with this connection still open
    });
    ASSERT_TRUE(started) << started.error().message;

    test::RawClient client(port);
    auto remote = accepted.get_future();
    ASSERT_EQ(remote.wait_for(5s), std::future_status::ready);
    auto endpoint = remote.get();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->host, "127.0.0.1");
    EXPECT_NE(endpoint->port, 0);
    EXPECT_EQ(client.readToEnd(), "");  // the open connection was closed with the listener

    // Starting another listener on the same port proves that the first one gave it up. The handler
    // can be empty because no client connects.
    auto next = makeListener();
    ASSERT_TRUE(next);
    auto again = next->start({});
    EXPECT_TRUE(again) << again.error().message;
}

TEST(TcpListenerTest, OwnsEveryLoopbackAddress)
{
    if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->start(tellingTheHost()));
    // A connection to a loopback address comes from that same address, so the reply tells which
    // one was served. It also shows that an IPv4 peer is reported plainly and not as
    // ::ffff:127.0.0.1.
    EXPECT_EQ(test::fetch(port, "x", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(test::fetch(port, "x", "::1"), "::1");
}

TEST(TcpListenerTest, FailsWhenAnotherProgramHoldsEitherAddress)
{
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (hasIpv6Loopback()) hosts.push_back("::1");
    // Each address is blocked in turn, so a start has to fail whichever of the two is taken.
    // Without ::1 the inner loop has nothing to check.
    for (const auto& host : hosts) {
        test::PortBlocker blocker(port, host);
        ASSERT_TRUE(blocker.holding()) << host;
        auto listener = makeListener();
        ASSERT_TRUE(listener);
        auto started = listener->start(tellingTheHost());
        ASSERT_FALSE(started) << host;
        EXPECT_EQ(started.error().code, EADDRINUSE) << host;
        EXPECT_EQ(started.error().message, "Address already in use") << host;
        // Listening nowhere: the other address is left free as well.
        for (const auto& other : hosts) {
            if (other == host) continue;
            // The failed listener is still alive at this point, so the port must have been
            // released by start itself and not by the destructor.
            test::PortBlocker free(port, other);
            EXPECT_TRUE(free.holding()) << other << " is still held after " << host << " failed";
        }
    }
}

TEST(TcpListenerTest, WithoutIpv6LoopbackListensOn127001Alone)
{
    // A network of its own, in a child, whose loopback has no ::1.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code, because a gtest failure recorded in it would not reach the
    // parent. _exit skips the exit handlers and destructors inherited through the fork.
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) _exit(77);
        // Written before the interface comes up, since bringing lo up is what gives it ::1. The
        // probe below catches an address that is there all the same.
        std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1\n";
        int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::snprintf(loopback.ifr_name, IFNAMSIZ, "lo");
        loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        if (control < 0 || ::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) _exit(77);
        if (hasIpv6Loopback()) _exit(78);

        auto listener = TcpListener::create({.label = "pellora.test.v4", .port = port});
        if (!listener || !listener.value()->start(tellingTheHost())) _exit(1);
        _exit(test::fetch(port, "", "127.0.0.1") == "127.0.0.1" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network of its own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: could not listen, 2: did not serve, 78: ::1 still there";
}

TEST(TcpListenerTest, ClosesAConnectionWhenItsTimeIsUpUnlessTheLimitIsLifted)
{
    auto listener = makeListener();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->start([](const std::shared_ptr<TcpConnection>& connection) {
        connection->closeAfter(100ms);
        connection->receive(16, [connection](Result<std::string_view> bytes) {
            // The client that sent "x" leaves here with its 100 ms limit still in force; "keep"
            // goes on to lift it.
            if (!bytes || bytes.value() != "keep") return;
            connection->closeAfter(std::nullopt);
            connection->receive(16, [connection](Result<std::string_view> more) {
                connection->send(std::string(more.valueOr("?")), Body(), [connection](const Result<void>&) {
                    connection->cancel();
                });
            });
        });
    }));

    test::RawClient silent(port), kept(port);
    ASSERT_TRUE(silent.send("x"));  // and nothing more
    ASSERT_TRUE(kept.send("keep"));
    EXPECT_EQ(silent.readToEnd(), "");  // closed without a word
    std::this_thread::sleep_for(200ms);  // past the limit it no longer has
    ASSERT_TRUE(kept.send("late"));
    EXPECT_EQ(kept.readToEnd(), "late");
}
