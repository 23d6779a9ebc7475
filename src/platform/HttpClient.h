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
#include <variant>
#include <vector>

#include "platform/Cancellation.h"
#include "platform/Dispatch.h"
#include "platform/HttpError.h"

namespace pellora {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value under `name`, compared without case; empty when absent.
std::string headerValue(const HttpHeaders& headers, std::string_view name);

// Either a value or the failure that took its place.
template <class T>
class HttpResult {
public:
    HttpResult(T value) : v_(std::move(value)) {}
    HttpResult(HttpError error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const HttpError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, HttpError> v_;
};

struct HttpClientConfig {
    HttpHeaders headers{};  // added to every request that does not set the same name itself
    // A request that receives and sends nothing for this long fails as timed out;
    // this includes the wait for the connection and for the response head.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // Longest time from the start of a request to the end of its body.
    std::chrono::milliseconds transferLimit = std::chrono::hours(24 * 7);
};

struct HttpRequest {
    std::string method = "GET";
    std::string url{};
    HttpHeaders headers{};
    std::string body{};
    // The response head must arrive within this long (connection included); the
    // body is then bounded by the client's idle time-out and transfer limit.
    std::optional<std::chrono::milliseconds> timeout{};
    // Cancelling it ends the request at whatever stage with the "cancelled"
    // failure; a request sent after it was cancelled fails at once.
    std::shared_ptr<Cancellation> cancellation{};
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

// Where a response goes as it arrives when nobody keeps it in memory. Both
// run on the client's network thread, in order, and must return quickly; a
// failure they return ends the request with that failure.
struct HttpBodySink {
    // The final response head, before any of its body.
    std::function<std::optional<HttpError>(const HttpResponse&)> onResponse;
    std::function<std::optional<HttpError>(std::string_view bytes)> onData;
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
    HttpResult<HttpResponse> response();
    // The next line of the body without its ending (LF, CR or CR LF); a last
    // line without an ending counts too. No value at the end of the body.
    HttpResult<std::optional<std::string>> readLine();
    // The body from here until its end or until `maxBytes` have been read,
    // whichever comes first; the rest stays unread.
    HttpResult<std::string> read(std::size_t maxBytes);

private:
    friend class HttpClient;
    HttpStream(std::shared_ptr<http_internal::Engine> engine, std::shared_ptr<http_internal::Transfer> transfer);

    // Waits for more of the body; true when some came, false at its end or on a failure.
    bool pull();
    std::optional<HttpError> failure() const;
    void skipLFAfterCR();

    std::shared_ptr<http_internal::Engine> engine_;
    std::shared_ptr<http_internal::Transfer> transfer_;
    std::string pending_;      // body bytes taken from the transfer, not yet read
    std::size_t consumed_ = 0; // how much of `pending_` has been read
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
    void load(HttpRequest request, std::function<void(HttpResult<HttpData>)> completion);

    // Starts a request whose body goes to `sink`; reports the response head,
    // or the failure, once, on `completionQueue`, after the last of the body.
    void receive(HttpRequest request, HttpBodySink sink, std::function<void(HttpResult<HttpResponse>)> completion);

    // The client's own serial queue for the reports of its requests.
    dispatch::Queue& completionQueue();

private:
    dispatch::Queue completions_;
    std::shared_ptr<http_internal::Engine> engine_;
};

}  // namespace pellora
