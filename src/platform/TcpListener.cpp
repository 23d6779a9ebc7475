#include "platform/TcpListener.h"

#include "platform/Dispatch.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellora {

namespace {

std::string systemText(int code)
{
    return std::system_category().message(code);
}

// Marks the two sockets every wait set shares; any other mark is a connection.
char listenerMark, wakeMark;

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
    if (address.ss_family != AF_INET) return std::nullopt;
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
    char host[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &ipv4.sin_addr, host, sizeof host)) return std::nullopt;
    return Endpoint{host, ntohs(ipv4.sin_port)};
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
};

struct Worker {
    int epoll = -1;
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
    if (count > 0)
        done({worker_.scratch.data(), static_cast<std::size_t>(count)}, false, std::nullopt);
    else if (count == 0)
        done({}, true, std::nullopt);
    else
        done({}, false, systemText(error));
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
    std::optional<std::string> failure;
    while (written_ < head_.size() + body_.size()) {
        ssize_t count = sendSome();
        if (count > 0) {
            written_ += static_cast<std::size_t>(count);
        } else if (count == 0) {
            failure = "the file ended before its announced size";
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writable_ = false;  // until the wait set reports room
            if (!watchingWrites_) watchingWrites_ = watch(worker_.epoll, fd_, EPOLL_CTL_MOD, writeEvents, this);
            return;
        } else if (errno != EINTR) {
            failure = systemText(errno);
            break;
        }
    }
    auto done = std::exchange(sending_, nullptr);
    body_ = Body();
    done(failure);
}

}  // namespace

struct TcpListener::Pool {
    std::string label;
    std::uint16_t port = 0;
    int listenFd = -1;
    int wakeFd = -1;  // readable once stopping, in every wait set
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    Handlers handlers;
    std::optional<std::string> listenFailure;
    std::atomic<bool> stopping{false};

    ~Pool()
    {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }

    std::optional<std::string> listen()
    {
        int reuse = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd, SOMAXCONN) != 0)
            return systemText(errno);
        // Hand over a connection once its request has begun to arrive, so a
        // worker wakes once per request rather than for the handshake first.
        int wait = 1;
        ::setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
        // Shared exclusively: an arrival wakes one waiting thread, not all.
        for (auto& worker : workers)
            if (!watch(worker->epoll, listenFd, EPOLL_CTL_ADD, EPOLLIN | EPOLLEXCLUSIVE, &listenerMark)) return systemText(errno);
        return std::nullopt;
    }

    void run(Worker& worker, bool reportsState)
    {
        dispatch::nameThisThread(label);
        // Sending a file to a peer that has gone raises SIGPIPE, which has no
        // per-call opt-out as other sends have; kept pending here, it never
        // reaches the process, and the send reports the error instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        if (reportsState) {
            if (!listenFailure && handlers.ready) handlers.ready();
            if (listenFailure && handlers.failed) handlers.failed(*listenFailure);
        }
        std::array<epoll_event, 64> events;
        while (!stopping) {
            int count = ::epoll_wait(worker.epoll, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < count; ++i) {
                void* mark = events[static_cast<std::size_t>(i)].data.ptr;
                if (mark == &listenerMark)
                    acceptOne(worker);
                else if (mark != &wakeMark)
                    static_cast<SocketConnection*>(mark)->notice(events[static_cast<std::size_t>(i)].events);
            }
            worker.runDue();
        }
        worker.closeAll();
    }

    // One connection per readiness report: the listener stays readable while
    // more wait, and the next report may wake another thread, which spreads
    // the connections without the threads contending for the queue.
    void acceptOne(Worker& worker)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // another thread took it, or the peer left already
        auto connection = std::make_shared<SocketConnection>(fd, endpointOf(address), worker);
        if (!watch(worker.epoll, fd, EPOLL_CTL_ADD, readEvents, connection.get())) return;
        worker.open.emplace(connection.get(), connection);
        if (handlers.accepted)
            handlers.accepted(connection);
        else
            connection->cancel();
    }
};

std::unique_ptr<TcpListener> TcpListener::create(std::string label, std::uint16_t port, std::string& error)
{
    auto pool = std::make_shared<Pool>();
    pool->label = std::move(label);
    pool->port = port;
    pool->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pool->listenFd < 0 || (pool->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
        error = systemText(errno);
        return nullptr;
    }
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (worker->epoll < 0 || !watch(worker->epoll, pool->wakeFd, EPOLL_CTL_ADD, EPOLLIN, &wakeMark)) {
            error = systemText(errno);
            return nullptr;
        }
        pool->workers.push_back(std::move(worker));
    }
    return std::unique_ptr<TcpListener>(new TcpListener(std::move(pool)));
}

TcpListener::TcpListener(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

TcpListener::~TcpListener()
{
    pool_->stopping = true;
    // The port is free once this returns, also when a worker of the pool
    // still winds down its connections: the socket stops listening now and
    // is closed with the pool.
    ::shutdown(pool_->listenFd, SHUT_RD);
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

void TcpListener::start(Handlers handlers)
{
    pool_->handlers = std::move(handlers);
    pool_->listenFailure = pool_->listen();
    for (std::size_t i = 0; i < pool_->workers.size(); ++i)
        pool_->threads.emplace_back([pool = pool_, worker = pool_->workers[i].get(), first = i == 0] {
            pool->run(*worker, first);
        });
}

}  // namespace pellora
