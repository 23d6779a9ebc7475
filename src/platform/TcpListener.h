#pragma once
// A TCP listener on the loopback addresses and the connections it accepts.
//
// A pool of threads serves the listener: each waits on its own epoll set, in
// which the listening sockets are shared so that one waiting thread is woken
// per arrival. A connection stays with the thread that accepted it; all its
// handlers run there, one at a time, and nothing blocks that thread, so a slow
// or silent peer costs only its socket.

#include "platform/Body.h"
#include "platform/Result.h"

#include <chrono>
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
    // 1 to `maximum` bytes, valid only during the call; no bytes when the
    // peer has finished sending.
    using ReceiveHandler = std::function<void(Result<std::string_view> bytes)>;
    using SendHandler = std::function<void(Result<void> written)>;

    virtual ~TcpConnection() = default;

    // None when the peer is not a host and port.
    virtual const std::optional<Endpoint>& remote() const = 0;

    // Completes once: with bytes, with the end of the peer's stream, or with an error.
    virtual void receive(std::size_t maximum, ReceiveHandler done) = 0;

    // Writes `head` and then `body` as one message and completes when all of
    // it is written or writing has failed.
    virtual void send(std::string head, Body body, SendHandler done) = 0;

    // Closes the connection and drops its pending handlers uncalled.
    virtual void cancel() = 0;

    // Closes it as `cancel` does once `limit` has passed from now, unless the
    // limit is lifted (none) or replaced before.
    virtual void closeAfter(std::optional<std::chrono::steady_clock::duration> limit) = 0;
};

struct TcpListenerParams {
    std::string label;  // carried by the pool's threads
    std::uint16_t port = 0;
    // The most connections held open at once, and never more than a quarter
    // of the process's descriptor limit. A new one past it makes room by
    // closing the one that has waited longest for anything to happen, one
    // that is not answering first. Shared out evenly among the pool's threads.
    std::size_t maxConnections = 256;
};

class TcpListener {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<TcpConnection>)>;

    // Makes the sockets and the pool's wait sets.
    static Result<std::unique_ptr<TcpListener>> create(TcpListenerParams params);

    // Closes the listener and every open connection. Safe on any thread,
    // one of the pool's own included.
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds the port on 127.0.0.1 and on ::1 (address reuse allowed; a
    // machine without IPv6 loopback has 127.0.0.1 alone): every address a
    // local name such as localhost resolves to, so no other program can take
    // one of them. Then starts the pool, which hands over each accepted
    // connection. Once; fails, listening nowhere, when either address cannot
    // be had.
    Result<void> start(AcceptHandler accepted);

private:
    struct Pool;
    explicit TcpListener(std::shared_ptr<Pool> pool);

    std::shared_ptr<Pool> pool_;
};

}  // namespace pellora
