#include "support/RawClient.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::test {

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

RawClient::RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    auto address = loopback(port);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

RawClient::~RawClient()
{
    close();
}

bool RawClient::send(std::string_view bytes)
{
    while (!bytes.empty()) {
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
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
        ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
        if (count > 0)
            received.append(chunk, static_cast<std::size_t>(count));
        else if (count == 0 || errno != EINTR)
            return received;
    }
}

std::string fetch(std::uint16_t port, std::string_view request)
{
    RawClient client(port);
    if (!client.send(request)) return {};
    return client.readToEnd().value_or("<still open>");
}

PortBlocker::PortBlocker(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    auto address = loopback(port);
    int reuse = 1;  // connections closed by earlier tests may still linger on the port
    if (fd_ >= 0 && (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
                     ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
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
