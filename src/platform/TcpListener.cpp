#include "platform/TcpListener.h"

#include "platform/Dispatch.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellora {

namespace {

using Clock = std::chrono::steady_clock;

// A thread whose accept failed for want of descriptors, with none of its own
// connections to give up, leaves the listening sockets to the others for so long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

Error systemError(int code)
{
    return {code, std::system_category().message(code)};
}

// Marks the wake-up socket every wait set shares; the listening sockets are
// marked by their own entries in the pool, any other mark is a connection.
char wakeMark;

bool watch(int epoll, int fd, int operation, std::uint32_t events, void* mark)
{
    epoll_event interest{};
    interest.events = events;
    interest.data.ptr = mark;
    return ::epoll_ctl(epoll, operation, fd, &interest) == 0;
}

// Connections are edge-triggered: each report is a change, so a call that
// stopped short of "would block" is carried on when the next one is requested.
constexpr std::uint32_t readEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t writeEvents = readEvents | EPOLLOUT;

std::optional<Endpoint> endpointOf(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN];
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        if (!::inet_ntop(AF_INET, &ipv4.sin_addr, host, sizeof host)) return std::nullopt;
        return Endpoint{host, ntohs(ipv4.sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!::inet_ntop(AF_INET6, &ipv6.sin6_addr, host, sizeof host)) return std::nullopt;
        return Endpoint{host, ntohs(ipv6.sin6_port)};
    }
    return std::nullopt;
}

struct Worker;

class SocketConnection final : public TcpConnection, public std::enable_shared_from_this<SocketConnection> {
public:
    SocketConnection(int fd, std::optional<Endpoint> remote, Worker& worker)
        : fd_(fd), remote_(std::move(remote)), worker_(worker)
    {
    }
    ~SocketConnection() override
    {
        if (fd_ >= 0) ::close(fd_);
    }

    const std::optional<Endpoint>& remote() const override { return remote_; }
    void receive(std::size_t maximum, ReceiveHandler done) override;
    void send(std::string head, Body body, SendHandler done) override;
    void cancel() override;
    void closeAfter(std::optional<Clock::duration> limit) override;

    std::optional<Clock::time_point> deadline() const { return deadline_; }
    Clock::time_point lastActivity() const { return lastActivity_; }
    bool isAnswering() const { return sending_ != nullptr; }

    // The wait set reported `events` for this socket.
    void notice(std::uint32_t events);
    // Carries the pending operations as far as the socket allows.
    void proceed();

private:
    void tryReceive();
    void trySend();
    ssize_t sendSome();
    void schedule();

    int fd_;
    std::optional<Endpoint> remote_;
    Worker& worker_;
    // Whether a call may make progress, as the last call or report left it.
    // Only a new report turns these on again: the socket is edge-triggered.
    bool readable_ = true;  // a request usually arrives with the connection: try before waiting
    bool writable_ = true;
    bool watchingWrites_ = false;  // writes are watched only once one had to wait
    std::size_t maximum_ = 0;
    ReceiveHandler receiving_;
    std::string head_;
    Body body_;
    std::size_t written_ = 0;
    SendHandler sending_;
    Clock::time_point lastActivity_ = Clock::now();  // the last bytes that came or went
    std::optional<Clock::time_point> deadline_;
};

struct Worker {
    int epoll = -1;
    std::size_t capacity = 1;  // connections this thread holds open at most
    // While set, this thread has left the listening sockets to the others.
    std::optional<Clock::time_point> listeningPausedUntil;
    // Connections with a newly requested operation. Requests are tried from
    // the loop rather than inside the request, so a peer that trickles its
    // bytes cannot deepen the stack with one nested completion per byte.
    std::vector<std::shared_ptr<SocketConnection>> due;
    std::unordered_map<SocketConnection*, std::shared_ptr<SocketConnection>> open;
    std::array<char, 65536> scratch{};  // every receive lands here first

    ~Worker()
    {
        if (epoll >= 0) ::close(epoll);
    }

    void runDue()
    {
        while (!due.empty()) {
            auto batch = std::exchange(due, {});
            for (auto& connection : batch) connection->proceed();
        }
    }

    void closeAll()
    {
        due.clear();
        while (!open.empty()) open.begin()->second->cancel();
    }

    // Closes the connection that has waited longest for anything to happen,
    // preferring one that is not answering; false when there is none.
    bool closeLongestWaiting()
    {
        auto waitedLonger = [](const auto& a, const auto& b) {
            return std::pair(a.second->isAnswering(), a.second->lastActivity()) <
                   std::pair(b.second->isAnswering(), b.second->lastActivity());
        };
        auto oldest = std::ranges::min_element(open, waitedLonger);
        if (oldest == open.end()) return false;
        auto connection = oldest->second;
        connection->cancel();
        return true;
    }

    // Closes the connections whose time is up; the wait until the next one
    // is due, -1 for none.
    int closeExpired(Clock::time_point now)
    {
        std::vector<std::shared_ptr<SocketConnection>> expired;
        std::optional<Clock::time_point> next = listeningPausedUntil;
        for (const auto& [raw, connection] : open) {
            auto deadline = connection->deadline();
            if (!deadline) continue;
            if (*deadline <= now)
                expired.push_back(connection);
            else
                next = std::min(next.value_or(*deadline), *deadline);
        }
        for (auto& connection : expired) connection->cancel();
        if (!next) return -1;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        return static_cast<int>(std::clamp<long long>(wait, 0, 24 * 3600 * 1000));
    }
};

void SocketConnection::receive(std::size_t maximum, ReceiveHandler done)
{
    if (fd_ < 0) return;
    maximum_ = std::clamp<std::size_t>(maximum, 1, worker_.scratch.size());
    receiving_ = std::move(done);
    if (readable_) schedule();
}

void SocketConnection::send(std::string head, Body body, SendHandler done)
{
    if (fd_ < 0) return;
    head_ = std::move(head);
    body_ = std::move(body);
    written_ = 0;
    sending_ = std::move(done);
    if (writable_) schedule();
}

void SocketConnection::closeAfter(std::optional<Clock::duration> limit)
{
    if (fd_ < 0) return;
    deadline_ = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
}

void SocketConnection::cancel()
{
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));  // also leaves the wait set
    receiving_ = nullptr;
    sending_ = nullptr;
    body_ = Body();
    worker_.open.erase(this);  // may drop the last reference: nothing may follow
}

void SocketConnection::schedule()
{
    worker_.due.push_back(shared_from_this());
}

void SocketConnection::notice(std::uint32_t events)
{
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    proceed();
}

void SocketConnection::proceed()
{
    auto keep = shared_from_this();  // a handler may cancel, releasing the worker's reference
    if (receiving_ && readable_) tryReceive();
    if (sending_ && writable_) trySend();
}

void SocketConnection::tryReceive()
{
    ssize_t count;
    do count = ::recv(fd_, worker_.scratch.data(), maximum_, 0);
    while (count < 0 && errno == EINTR);
    int error = errno;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        readable_ = false;  // until the wait set reports more
        return;
    }
    auto done = std::exchange(receiving_, nullptr);
    if (count < 0) return done(systemError(error));
    if (count > 0) lastActivity_ = Clock::now();
    done(std::string_view(worker_.scratch.data(), static_cast<std::size_t>(count)));
}

// Sends from where the last call stopped: the head and the bytes in memory
// together, then the file. Returns what a single send call returns.
ssize_t SocketConnection::sendSome()
{
    std::string_view text = body_.text();
    std::size_t inMemory = head_.size() + text.size();
    if (written_ >= inMemory) {
        auto offset = static_cast<off_t>(written_ - inMemory);
        return ::sendfile(fd_, body_.file(), &offset, body_.size() - text.size() - static_cast<std::size_t>(offset));
    }
    std::array<iovec, 2> parts{};
    std::size_t used = 0;
    if (written_ < head_.size()) parts[used++] = {head_.data() + written_, head_.size() - written_};
    std::size_t textWritten = written_ > head_.size() ? written_ - head_.size() : 0;
    parts[used++] = {const_cast<char*>(text.data()) + textWritten, text.size() - textWritten};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = used;
    // With a file to follow, the head waits to share a segment with its start.
    return ::sendmsg(fd_, &message, MSG_NOSIGNAL | (body_.fileSize() > 0 ? MSG_MORE : 0));
}

void SocketConnection::trySend()
{
    Result<void> outcome;
    while (written_ < head_.size() + body_.size()) {
        ssize_t count = sendSome();
        if (count > 0) {
            written_ += static_cast<std::size_t>(count);
            lastActivity_ = Clock::now();
        } else if (count == 0) {
            outcome = Error{0, "the file ended before its announced size"};
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writable_ = false;  // until the wait set reports room
            if (!watchingWrites_) watchingWrites_ = watch(worker_.epoll, fd_, EPOLL_CTL_MOD, writeEvents, this);
            return;
        } else if (errno != EINTR) {
            outcome = systemError(errno);
            break;
        }
    }
    auto done = std::exchange(sending_, nullptr);
    body_ = Body();
    done(outcome);
}

}  // namespace

struct TcpListener::Pool {
    // One listening socket of an address family; the entry's own address
    // marks it in the wait sets.
    struct Listening {
        int fd = -1;
    };

    std::string label;
    std::uint16_t port = 0;
    std::size_t maxConnections = 0;
    std::array<Listening, 2> listening;  // 127.0.0.1, then ::1 when the system has IPv6
    int wakeFd = -1;  // readable once stopping, in every wait set
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    AcceptHandler accepted;
    std::atomic<bool> stopping{false};

    ~Pool()
    {
        closeListening();
        if (wakeFd >= 0) ::close(wakeFd);
    }

    void closeListening()
    {
        for (auto& socket : listening)
            if (socket.fd >= 0) ::close(std::exchange(socket.fd, -1));
    }

    Result<void> bindAll()
    {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (auto bound = bindOne(listening[0].fd, reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4); !bound)
            return bound;

        if (listening[1].fd < 0) return {};  // no IPv6 in this system at all
        int only = 1;
        ::setsockopt(listening[1].fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        ipv6.sin6_addr = in6addr_loopback;
        auto bound = bindOne(listening[1].fd, reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6);
        // IPv6 is there but its loopback address is not: nothing can reach ::1.
        if (!bound && bound.error().code == EADDRNOTAVAIL) {
            ::close(std::exchange(listening[1].fd, -1));
            return {};
        }
        return bound;
    }

    static Result<void> bindOne(int fd, const sockaddr* address, socklen_t length)
    {
        int reuse = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 || ::bind(fd, address, length) != 0 ||
            ::listen(fd, SOMAXCONN) != 0)
            return systemError(errno);
        // Hand over a connection once its request has begun to arrive, so a
        // worker wakes once per request rather than for the handshake first.
        int wait = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
        return {};
    }

    // Shared exclusively: an arrival wakes one waiting thread, not all.
    bool watchListening(Worker& worker)
    {
        for (auto& socket : listening)
            if (socket.fd >= 0 && !watch(worker.epoll, socket.fd, EPOLL_CTL_ADD, EPOLLIN | EPOLLEXCLUSIVE, &socket))
                return false;
        return true;
    }

    void unwatchListening(Worker& worker)
    {
        for (auto& socket : listening)
            if (socket.fd >= 0) ::epoll_ctl(worker.epoll, EPOLL_CTL_DEL, socket.fd, nullptr);
    }

    Listening* listeningOf(void* mark)
    {
        for (auto& socket : listening)
            if (mark == &socket) return &socket;
        return nullptr;
    }

    void run(Worker& worker)
    {
        dispatch::nameThisThread(label);
        // Sending a file to a peer that has gone raises SIGPIPE, which has no
        // per-call opt-out as other sends have; kept pending here, it never
        // reaches the process, and the send reports the error instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::array<epoll_event, 64> events;
        while (!stopping) {
            int wait = worker.closeExpired(Clock::now());
            int count = ::epoll_wait(worker.epoll, events.data(), static_cast<int>(events.size()), wait);
            for (int i = 0; i < count; ++i) {
                void* mark = events[static_cast<std::size_t>(i)].data.ptr;
                if (auto* socket = listeningOf(mark))
                    acceptOne(worker, socket->fd);
                else if (mark != &wakeMark)
                    static_cast<SocketConnection*>(mark)->notice(events[static_cast<std::size_t>(i)].events);
            }
            worker.runDue();
            if (worker.listeningPausedUntil && *worker.listeningPausedUntil <= Clock::now() && !stopping) {
                worker.listeningPausedUntil.reset();
                watchListening(worker);
            }
        }
        worker.closeAll();
    }

    // One connection per readiness report: the listener stays readable while
    // more wait, and the next report may wake another thread, which spreads
    // the connections without the threads contending for the queue.
    void acceptOne(Worker& worker, int listenFd)
    {
        if (worker.listeningPausedUntil) return;  // a report that was under way
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection stays queued and the socket readable: retrying at
            // once would spin. Giving up a connection of our own frees a
            // descriptor for it; otherwise wait for one to come free.
            bool outOfDescriptors = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
            if (outOfDescriptors && !worker.closeLongestWaiting()) {
                unwatchListening(worker);
                worker.listeningPausedUntil = Clock::now() + kAcceptBackoff;
            }
            return;  // or another thread took it, or the peer left already
        }
        if (worker.open.size() >= worker.capacity) worker.closeLongestWaiting();
        auto connection = std::make_shared<SocketConnection>(fd, endpointOf(address), worker);
        if (!watch(worker.epoll, fd, EPOLL_CTL_ADD, readEvents, connection.get())) return;
        worker.open.emplace(connection.get(), connection);
        if (accepted)
            accepted(connection);
        else
            connection->cancel();
    }
};

Result<std::unique_ptr<TcpListener>> TcpListener::create(TcpListenerParams params)
{
    auto pool = std::make_shared<Pool>();
    pool->label = std::move(params.label);
    pool->port = params.port;
    pool->listening[0].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pool->listening[0].fd < 0) return systemError(errno);
    pool->listening[1].fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pool->listening[1].fd < 0 && errno != EAFNOSUPPORT) return systemError(errno);
    pool->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pool->wakeFd < 0) return systemError(errno);

    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    // A connection may open a file to answer with, and the rest of the
    // process needs descriptors too: at most a quarter of them for connections.
    std::size_t most = params.maxConnections;
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        most = std::min<std::size_t>(most, limit.rlim_cur / 4);
    std::size_t share = std::max<std::size_t>(1, most / count);
    for (unsigned i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->capacity = share;
        worker->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (worker->epoll < 0 || !watch(worker->epoll, pool->wakeFd, EPOLL_CTL_ADD, EPOLLIN, &wakeMark))
            return systemError(errno);
        pool->workers.push_back(std::move(worker));
    }
    return std::unique_ptr<TcpListener>(new TcpListener(std::move(pool)));
}

TcpListener::TcpListener(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

TcpListener::~TcpListener()
{
    pool_->stopping = true;
    // The port is free once this returns, also when a worker of the pool
    // still winds down its connections: the sockets stop listening now and
    // are closed with the pool.
    for (auto& socket : pool_->listening)
        if (socket.fd >= 0) ::shutdown(socket.fd, SHUT_RD);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(pool_->wakeFd, &one, sizeof one);
    for (auto& thread : pool_->threads) {
        // On its own thread the pool is torn down from inside a handler: that
        // thread leaves its loop on return, and the last one out frees the pool.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

Result<void> TcpListener::start(AcceptHandler accepted)
{
    pool_->accepted = std::move(accepted);
    auto bound = pool_->bindAll();
    for (auto& worker : pool_->workers)
        if (bound && !pool_->watchListening(*worker)) bound = systemError(errno);
    if (!bound) {
        pool_->closeListening();
        return bound;
    }
    for (auto& worker : pool_->workers)
        pool_->threads.emplace_back([pool = pool_, worker = worker.get()] { pool->run(*worker); });
    return {};
}

}  // namespace pellora
