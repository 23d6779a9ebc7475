#pragma once
// Plain blocking TCP on the loopback addresses, for talking to local servers
// byte by byte. `host` is a numeric address: "127.0.0.1" or "::1".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::test {

class RawClient {
public:
    explicit RawClient(std::uint16_t port, std::string_view host = "127.0.0.1");  // connects; see connected()
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    void finishSending();  // half-close: the peer reads the end of the stream
    void close();

    // Everything received until the peer closed (a reset counts as closing);
    // none when it is still open after `limit`.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int fd_ = -1;
};

// One request on a fresh connection; the whole answer, empty when there was none.
std::string fetch(std::uint16_t port, std::string_view request, std::string_view host = "127.0.0.1");

// Holds host:port with a listening socket of its own.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port, std::string_view host = "127.0.0.1");
    ~PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

    bool holding() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace pellora::test
