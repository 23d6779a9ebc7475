#pragma once
// A TCP listener on the IPv4 loopback address and the connections it accepts.
//
// A pool of threads serves the listener: each waits on its own epoll set, in
// which the listening socket is shared so that one waiting thread is woken
// per arrival. A connection stays with the thread that accepted it; all its
// handlers run there, one at a time, and nothing blocks that thread, so a slow
// or silent peer costs only its socket.

#include "platform/Body.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

// The far end of a connection: a numeric host in text form and a port.
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

// Every call on a connection is made from its own handlers or from the
// listener's connection handler, that is on the thread that owns it.
class TcpConnection {
public:
    // `bytes` is valid only during the call; `error` says what failed.
    using ReceiveHandler =
        std::function<void(std::string_view bytes, bool peerFinished, const std::optional<std::string>& error)>;
    using SendHandler = std::function<void(const std::optional<std::string>& error)>;

    virtual ~TcpConnection() = default;

    // None when the peer is not a host and port.
    virtual const std::optional<Endpoint>& remote() const = 0;

    // Completes once: with 1 to `maximum` bytes, with the end of the peer's
    // stream (no bytes, `peerFinished`), or with an error.
    virtual void receive(std::size_t maximum, ReceiveHandler done) = 0;

    // Writes `head` and then `body` as one message and completes when all of
    // it is written or writing has failed.
    virtual void send(std::string head, Body body, SendHandler done) = 0;

    // Closes the connection and drops its pending handlers uncalled.
    virtual void cancel() = 0;
};

class TcpListener {
public:
    struct Handlers {
        std::function<void()> ready;                                   // listening
        std::function<void(const std::string& error)> failed;          // could not listen
        std::function<void(std::shared_ptr<TcpConnection>)> accepted;  // a new connection
    };

    // Makes the socket and the pool's wait sets; null with the system's text
    // in `error` when they cannot be made. The pool's threads carry `label`.
    static std::unique_ptr<TcpListener> create(std::string label, std::uint16_t port, std::string& error);

    // Closes the listener and every open connection. Safe on any thread,
    // one of the pool's own included.
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds 127.0.0.1:port (address reuse allowed) and starts the pool, which
    // reports first `ready` or `failed`, then each accepted connection. Once.
    void start(Handlers handlers);

private:
    struct Pool;
    explicit TcpListener(std::shared_ptr<Pool> pool);

    std::shared_ptr<Pool> pool_;
};

}  // namespace pellora
