/*
 * Opens blocking TCP sockets to a numeric address, either as a client that exchanges raw bytes or
 * as a listener that occupies a port. Both classes get their address from one helper and own a
 * single descriptor, with -1 for none. A failed setup throws nothing and leaves -1, so connected()
 * or holding() tells whether it worked.
 */
#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::test {

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Text that is neither IPv4 nor IPv6, such as "localhost", leaves family and length at 0; ::socket
// then fails and the caller's fd_ ends up as -1.
Address addressOf(std::string_view host, std::uint16_t port)
{
    Address address;
    std::string text(host);
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(address.storage);
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        address.length = sizeof ipv4;
    } else if (::inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        address.length = sizeof ipv6;
    }
    return address;
}

}  // namespace

RawClient::RawClient(std::uint16_t port, std::string_view host)
{
    auto address = addressOf(host, port);
    fd_ = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, address.get(), address.length) != 0) close();
}

RawClient::~RawClient()
{
    close();
}

bool RawClient::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes writing to a closed
        // peer an error return instead of a SIGPIPE that would end the process.
        ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

void RawClient::finishSending()
{
    ::shutdown(fd_, SHUT_WR);
}

void RawClient::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Lets the destructor run after an explicit close() without closing a number that may by then
    // belong to another descriptor.
    fd_ = -1;
}

std::optional<std::string> RawClient::readToEnd(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char chunk[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd_, POLLIN, 0};
        // The time left shrinks over the rounds: with a limit of 10 s and data after 4 s, the next
        // poll gets about 6 s. On expiry the bytes received so far are dropped.
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
        ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        if (count > 0)
            received.append(chunk, static_cast<std::size_t>(count));
        else if (count == 0 || errno != EINTR)
            return received;
    }
}

std::string fetch(std::uint16_t port, std::string_view request, std::string_view host)
{
    RawClient client(port, host);
    if (!client.send(request)) return {};
    // The sending side stays open, so the server must end the connection itself for its answer to
    // be returned.
    return client.readToEnd().value_or("<still open>");
}

PortBlocker::PortBlocker(std::uint16_t port, std::string_view host)
{
    auto address = addressOf(host, port);
    fd_ = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;  // connections closed by earlier tests may still linger on the port
    int only = 1;   // ::1 alone, as another program might hold it
    if (address.storage.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    if (fd_ >= 0 && (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
                     ::bind(fd_, address.get(), address.length) != 0 ||
                     ::listen(fd_, 1) != 0)) {
        ::close(fd_);
        fd_ = -1;
    }
}

PortBlocker::~PortBlocker()
{
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pellora::test
