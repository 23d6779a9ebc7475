/*
 * Accepts loopback connections on one thread and serves each on a worker thread, which reads one
 * request, records it, runs the test's handler and closes the socket. A channel hides whether the
 * bytes travel in clear or through TLS, so parsing and answering are the same for both. One mutex
 * guards the stop flag, the recorded requests, the open descriptors and the list of workers. One
 * condition variable announces both new requests and the stop, so each waiter checks its own
 * condition again. Shutdown first wakes whatever blocks, then joins the acceptor, and last the
 * workers.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace pellora::test {

// A private key and a self-signed certificate for 127.0.0.1, made per server.
struct TestHttpServer::Tls {
    TempDir folder;
    SSL_CTX* context = nullptr;

    // Issuer and subject are the same and the key signs its own certificate, so a client can load
    // the PEM file as its trusted authority. The private key stays in memory.
    Tls()
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, the one that allows the
        // extensions added below.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Starting an hour in the past avoids a certificate that is not yet valid at the first
        // handshake.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        X509V3_CTX extensions;
        X509V3_set_ctx_nodb(&extensions);
        X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
        // The server's URL holds an IP address, so clients check it against an IP entry in the
        // subject alternative names, not a DNS one.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value);
            X509_add_ext(certificate, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // The signature covers the key, names, dates and extensions, so it has to come after all
        // of them.
        X509_sign(certificate, key, EVP_sha256());

        FILE* file = std::fopen(certificateFile().c_str(), "w");
        if (!file || !PEM_write_X509(file, certificate)) throw std::runtime_error("test server cannot write its certificate");
        std::fclose(file);
        context = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to certificate and key, which is why both can be
        // freed right after.
        if (!context || SSL_CTX_use_certificate(context, certificate) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1)
            throw std::runtime_error("test server cannot set up TLS");
        X509_free(certificate);
        EVP_PKEY_free(key);
        // A write to a client that has gone would raise SIGPIPE: TLS writes have no flag against it.
        std::signal(SIGPIPE, SIG_IGN);
    }
    ~Tls() { SSL_CTX_free(context); }

    std::string certificateFile() const { return (folder.path() / "server.pem").string(); }
};

class TestHttpServer::Channel {
public:
    // The TLS handshake happens here, so it blocks the connection's worker and not the accept
    // loop. If it fails, the channel is marked broken, each read and write gives -1, and no
    // request is recorded.
    Channel(int fd, SSL_CTX* tls) : fd_(fd)
    {
        if (!tls) return;
        ssl_ = SSL_new(tls);
        SSL_set_fd(ssl_, fd);
        if (SSL_accept(ssl_) != 1) {
            SSL_free(ssl_);
            ssl_ = nullptr;
            broken_ = true;
        }
    }
    ~Channel()
    {
        // The descriptor is not closed here: SSL_set_fd leaves ownership with the caller, and
        // serve() closes it.
        if (ssl_) SSL_free(ssl_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ssize_t read(char* buffer, std::size_t size)
    {
        if (broken_) return -1;
        if (!ssl_) return ::recv(fd_, buffer, size, 0);
        int n = SSL_read(ssl_, buffer, static_cast<int>(size));
        // Every TLS failure or end of stream becomes -1, while a plain recv gives 0 when the peer
        // closes. Callers therefore treat any result of 0 or less as the end.
        return n > 0 ? n : -1;
    }
    void reset()
    {
        // A linger time of zero makes the later close discard unsent data and send RST. Nothing
        // happens on the wire until serve() closes the descriptor.
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ssize_t write(std::string_view bytes)
    {
        if (broken_) return -1;
        if (!ssl_) return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        return n > 0 ? n : -1;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool broken_ = false;
};

namespace {

std::string_view trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // For " 42 " the first kept position is 1 and the last 2, so the length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads one request: head up to the blank line, then a body of Content-Length bytes.
bool readRequest(TestHttpServer::Channel& channel, RecordedRequest& request)
{
    std::string data;
    char buffer[16384];
    std::size_t headEnd;
    // The blank line may arrive split over two reads, so the search covers all the data gathered
    // so far.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = channel.read(buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // The views below point into `data`, so it must not change until the head is parsed.
    std::string_view head(data.data(), headEnd);
    auto lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4 on.
    auto space1 = requestLine.find(' ');
    auto space2 = requestLine.find(' ', space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos) return false;
    request.method = requestLine.substr(0, space1);
    request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
    while (lineEnd != std::string_view::npos) {
        auto start = lineEnd + 2;
        // The last header line has no line break after it within `head`, so `lineEnd` becomes
        // npos, the line runs to the end and the loop stops.
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    std::size_t length = 0;
    if (auto value = request.header("Content-Length"); !value.empty()) length = std::stoul(value);
    // Reads do not stop at the end of the head, so the first part of the body may already be here.
    // The loop below fetches only what is still lacking.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        ssize_t n = channel.read(buffer, sizeof buffer);
        if (n <= 0) return false;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler, Options options) : handler_(std::move(handler))
{
    if (options.tls) tls_ = std::make_unique<Tls>();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then writes the actual one into
    // `address`.
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    socklen_t size = sizeof address;
    // A server made later on this port (the host back up) must not wait for
    // this one's closed connections to time out.
    const int reuse = 1;
    if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 64) != 0
        || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("test server cannot listen");
    port_ = ntohs(address.sin_port);
    // The thread starts last because it uses the listener and, through its workers, the TLS
    // context and the handler.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer()
{
    {
        // The flag is set and the descriptors shut down under one lock. A connection accepted
        // around this time is thus either already in `open_` and shut down here, or seen by
        // acceptLoop() after the flag and closed there.
        std::lock_guard guard(lock_);
        stopping_ = true;
        for (int fd : open_) shutdown(fd, SHUT_RDWR);  // unblocks reads and writes
    }
    changed_.notify_all();
    shutdown(listener_, SHUT_RDWR);  // unblocks accept
    // Only the acceptor adds workers, so once it is joined the list can be walked without the
    // lock. The listener is closed after that, so its number cannot be reused while accept still
    // waits on it.
    acceptor_.join();
    close(listener_);
    for (auto& worker : workers_) worker.join();
}

std::string TestHttpServer::url(std::string_view path) const
{
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::string TestHttpServer::certificateFile() const
{
    return tls_ ? tls_->certificateFile() : std::string();
}

std::vector<RecordedRequest> TestHttpServer::requests() const
{
    // Returns a copy, so the caller can look through it while workers go on recording.
    std::lock_guard guard(lock_);
    return requests_;
}

bool TestHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

void TestHttpServer::acceptLoop()
{
    for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listener makes accept fail, and that ends the loop.
        if (fd < 0) return;
        std::lock_guard guard(lock_);
        if (stopping_) {
            close(fd);
            return;
        }
        // The descriptor is registered before its worker starts, so the destructor can unblock
        // that worker from its first read on.
        open_.insert(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestHttpServer::serve(int fd)
{
    RecordedRequest request;
    Channel channel(fd, tls_ ? tls_->context : nullptr);
    if (readRequest(channel, request)) {
        {
            // The request is recorded before the handler runs, so a test woken by
            // waitForRequests() may find its answer still unfinished, or stalled.
            std::lock_guard guard(lock_);
            requests_.push_back(request);
        }
        changed_.notify_all();
        Exchange exchange(*this, channel, std::move(request));
        handler_(exchange);
    }
    // Removing and closing form one step under the lock. Otherwise the destructor could shut down
    // a number that has since been given to another file.
    std::lock_guard guard(lock_);
    open_.erase(fd);
    close(fd);
}

bool TestHttpServer::sleep(std::chrono::milliseconds duration)
{
    std::unique_lock guard(lock_);
    // A new request also wakes this wait, but the predicate sends it back for the time that
    // remains. True means the whole duration passed.
    return !changed_.wait_for(guard, duration, [this] { return stopping_; });
}

void TestHttpServer::Exchange::head(int status, const Headers& headers)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    send(text + "Connection: close\r\n\r\n");
}

bool TestHttpServer::Exchange::send(std::string_view bytes)
{
    // A write may take only part of the bytes: if 60 of 100 are accepted, the next round sends the
    // other 40. Empty input sends nothing and gives true.
    while (!bytes.empty()) {
        ssize_t n = channel_.write(bytes);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void TestHttpServer::Exchange::respond(int status, std::string_view body, Headers headers)
{
    // The headers are taken by value so the length can be added without touching the caller's
    // list.
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    head(status, headers);
    send(body);
}

bool TestHttpServer::Exchange::pause(std::chrono::milliseconds duration)
{
    return server_.sleep(duration);
}

void TestHttpServer::Exchange::reset()
{
    channel_.reset();
}

void TestHttpServer::Exchange::stall()
{
    // sleep() gives true after each full hour, which starts another round, and false once the
    // server stops.
    while (server_.sleep(std::chrono::hours(1))) {
    }
}

}  // namespace pellora::test
