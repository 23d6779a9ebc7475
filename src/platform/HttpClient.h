#pragma once
// The HTTP client every network service goes through. One client is one set
// of settings and one connection pool; requests run on the client's own
// network thread, any number at once, and never on the caller's.
//
// Nothing is stored: no cookies, no cache, no credentials. Without a network a
// request fails at once; it does not wait for one. Server certificates are
// always verified.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/Dispatch.h"
#include "platform/Result.h"
#include "platform/UrlError.h"

namespace pellora {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value under `name`, compared without case; empty when absent.
std::string headerValue(const HttpHeaders& headers, std::string_view name);

// Failures carry the codes of UrlError.
//
// Time limits: a request with a `timeout` of its own must have its response
// head within that time (connection included), however long the server
// thinks; a request without one must not stay silent for the client's idle
// time-out meanwhile. Once the head has come, the body must not stay silent
// for the idle time-out, and nothing may take longer than the transfer limit
// from the start. A request whose reader has not caught up with what came is
// not silent.
//
// Redirects are followed, except one from https to http: the message and its
// credentials would go out in clear. Its answer is the response then.
struct HttpClientConfig {
    HttpHeaders headers{};  // added to every request that does not set the same name itself
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    std::chrono::milliseconds transferLimit = std::chrono::hours(24 * 7);
    // A file of certificate authorities to trust instead of the system's;
    // empty for the system's own.
    std::string trustedCertificates{};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};
    std::string body{};
    // The longest wait for the response head, connection included.
    std::optional<std::chrono::milliseconds> timeout{};
    // Cancelling it ends the request at whatever stage with the "cancelled"
    // failure; a request sent after it was cancelled fails at once.
    std::shared_ptr<Cancellation> cancellation{};
    // A whole body (`load`) longer than this fails the request with
    // dataLengthExceedsMaximum: the answers read whole are small.
    std::size_t bodyLimit = std::size_t{4} << 20;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final response, redirects followed

    std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct HttpData {
    HttpResponse response;
    std::string body;
};

class HttpClient;
namespace http_internal {
class Engine;
struct Transfer;
}  // namespace http_internal

// A request in flight whose body is read as it arrives. Read it from one
// thread; every call waits, off the main thread, until it can answer. Dropping
// the stream ends the request.
class HttpStream {
public:
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    // The response head: status and headers, known before any of the body.
    Result<HttpResponse> response();
    // The next line of the body without its ending (LF, CR or CR LF); a last
    // line without an ending counts too. No value at the end of the body. A
    // line longer than `maxLength` ends the request with dataLengthExceedsMaximum.
    Result<std::optional<std::string>> readLine(std::size_t maxLength);
    // The body from here until its end or until `maxBytes` have been read,
    // whichever comes first; the rest stays unread.
    Result<std::string> read(std::size_t maxBytes);

private:
    friend class HttpClient;
    HttpStream(std::shared_ptr<http_internal::Engine> engine, std::shared_ptr<http_internal::Transfer> transfer);

    // Waits for more of the body; true when some came, false at its end or on a failure.
    bool pull();
    std::optional<Error> failure() const;
    void skipLFAfterCR();

    std::shared_ptr<http_internal::Engine> engine_;
    std::shared_ptr<http_internal::Transfer> transfer_;
    std::string pending_;      // body bytes taken from the transfer, not yet read
    std::size_t consumed_ = 0; // how much of `pending_` has been read
    std::size_t scanned_ = 0;  // how far past `consumed_` no line ending was found
    std::optional<Error> ownFailure_;  // a failure of the reading itself
    bool skipLF_ = false;      // the last line ended in CR: an LF right after it belongs to it
};

class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config = {});
    ~HttpClient();  // cancels the requests still running
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts a request whose response is read through the stream.
    std::unique_ptr<HttpStream> send(HttpRequest request);

    // Starts a request and reports its whole response, or its failure, once,
    // on `completionQueue`.
    void load(HttpRequest request, std::function<void(Result<HttpData>)> completion);

    // The client's own serial queue for the reports of its requests.
    dispatch::Queue& completionQueue();

private:
    dispatch::Queue completions_;
    std::shared_ptr<http_internal::Engine> engine_;
};

}  // namespace pellora
