#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellora {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes a streamed request may hold unread before it stops receiving
// until its reader catches up.
constexpr std::size_t kUnreadLimit = 1 << 20;
// URL loading on the other platform gives up after as many redirects.
constexpr long kMaxRedirects = 16;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::string_view trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool isHeaderSafe(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name)
{
    return std::ranges::any_of(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

}  // namespace

std::string headerValue(const HttpHeaders& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return {};
}

namespace http_internal {

// One request, shared by the network thread and whoever reads its response.
struct Transfer {
    ~Transfer()
    {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    // Fixed before the request starts.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string body;
    char errorText[CURL_ERROR_SIZE] = {};
    std::shared_ptr<Cancellation> cancellation;
    std::optional<Cancellation::Subscription> subscription;
    std::optional<std::chrono::milliseconds> headTimeout;
    bool wholeBody = false;  // read by nobody until it ends: never held back
    std::size_t bodyLimit = 0;  // of a whole body
    std::function<void(Result<HttpData>)> completion;

    // The network thread's alone.
    bool added = false;
    bool done = false;
    bool headPublished = false;
    HttpResponse incoming;  // the head being received
    bool tooLarge = false;          // the whole body went past its limit
    bool redirectRefused = false;   // the head is a redirect from https to http, not followed
    Clock::time_point lastActivity;
    std::optional<Clock::time_point> headDeadline;
    curl_off_t sent = 0;

    // Asked for from any thread, carried out by the network thread.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> resumeRequested{false};

    // Shared with the reader.
    std::mutex lock;
    std::condition_variable changed;
    std::optional<HttpResponse> head;
    std::string unread;
    bool paused = false;
    bool ended = false;
    std::optional<Error> failure;
};

// The network thread: one multi handle drives every request of a client, and
// a wake-up from any thread ends its wait at once.
class Engine {
public:
    Engine(HttpClientConfig config, dispatch::Queue& completions)
        : config_(std::move(config)), completions_(completions)
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    ~Engine() { curl_multi_cleanup(multi_); }

    // Ends every request with "cancelled" and the thread with them. Streams may
    // outlive this; they find their requests ended.
    void stop()
    {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }

    void wake() { curl_multi_wakeup(multi_); }

    std::shared_ptr<Transfer> start(HttpRequest request, std::function<void(Result<HttpData>)> completion)
    {
        auto transfer = std::make_shared<Transfer>();
        transfer->wholeBody = completion != nullptr;
        transfer->bodyLimit = request.bodyLimit;
        transfer->completion = std::move(completion);
        transfer->cancellation = std::move(request.cancellation);
        transfer->headTimeout = request.timeout;
        if (auto failure = prepare(*transfer, std::move(request))) {
            finish(*transfer, std::move(failure));
            return transfer;
        }
        if (transfer->cancellation) {
            Transfer* raw = transfer.get();
            transfer->subscription = transfer->cancellation->subscribe([this, raw] {
                raw->cancelRequested = true;
                wake();
            });
            if (!transfer->subscription) {
                finish(*transfer, urlError(UrlError::cancelled));
                return transfer;
            }
        }
        {
            std::lock_guard guard(lock_);
            if (!stopping_) {
                incoming_.push_back(transfer);
                wake();
                return transfer;
            }
        }
        finish(*transfer, urlError(UrlError::cancelled));
        return transfer;
    }

private:
    // Sets the request up; a failure when it cannot be made at all.
    std::optional<Error> prepare(Transfer& t, HttpRequest request) const
    {
        CURLU* url = curl_url();
        char* scheme = nullptr;
        bool parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK
            && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
        bool supported = parsed && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
        bool secure = parsed && std::string_view(scheme) == "https";
        curl_free(scheme);
        curl_url_cleanup(url);
        if (!parsed) return urlError(UrlError::badURL);
        if (!supported) return urlError(UrlError::unsupportedURL);
        // A line break in a header would end it early and let the rest of the
        // text pass as headers or body of its own choosing.
        if (!std::ranges::all_of(request.headers, [](const auto& h) { return isHeaderSafe(h.first) && isHeaderSafe(h.second); }))
            return Error{static_cast<int>(UrlError::unknown), "请求头含有换行或空字符"};

        t.easy = curl_easy_init();
        if (!t.easy) return curlError(CURLE_OUT_OF_MEMORY, 0, {});
        CURL* e = t.easy;
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
        // The head of a redirect to http is caught before libcurl follows it
        // (onHeader); this holds should that miss one.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        if (!config_.trustedCertificates.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, config_.trustedCertificates.c_str());
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.transferLimit.count()));
        // libcurl keeps no cookies, cache or credentials unless told to, and
        // verifies certificates unless told not to: both stay untold.

        t.body = std::move(request.body);
        if (request.method != "GET" && request.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "POST" || !t.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
        }

        auto append = [&t](const std::string& name, const std::string& value) {
            // "Name:" alone would remove the header; libcurl spells an empty value "Name;".
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.headerList = curl_slist_append(t.headerList, line.c_str());
        };
        for (const auto& [name, value] : config_.headers)
            if (!hasHeader(request.headers, name)) append(name, value);
        for (const auto& [name, value] : request.headers) append(name, value);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
        return std::nullopt;
    }

    void run()
    {
        dispatch::nameThisThread("pellora.http.io");
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> arrived;
            {
                std::lock_guard guard(lock_);
                if (stopping_) break;
                arrived.swap(incoming_);
            }
            auto now = Clock::now();
            for (auto& t : arrived) {
                t->lastActivity = now;
                if (t->headTimeout) t->headDeadline = now + *t->headTimeout;
                curl_multi_add_handle(multi_, t->easy);
                t->added = true;
                active_.push_back(std::move(t));
            }
            for (auto& t : active_) {
                if (t->cancelRequested) finish(*t, urlError(UrlError::cancelled));
                else if (t->resumeRequested.exchange(false)) resume(*t);
            }

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
                finish(*t, failureOf(*t, message->data.result));
            }

            auto wait = std::chrono::milliseconds(INT_MAX);
            now = Clock::now();
            for (auto& t : active_) {
                if (t->done) continue;
                if (auto deadline = nextDeadline(*t, now); deadline <= now)
                    finish(*t, urlError(UrlError::timedOut));
                else
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            }
            std::erase_if(active_, [](const auto& t) { return t->done; });
            // libcurl shortens the wait further when its own timers are due sooner.
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }

        for (auto& t : active_) finish(*t, urlError(UrlError::cancelled));
        active_.clear();
        std::lock_guard guard(lock_);
        for (auto& t : incoming_) finish(*t, urlError(UrlError::cancelled));
        incoming_.clear();
    }

    // When the request times out unless something moves before.
    Clock::time_point nextDeadline(Transfer& t, Clock::time_point now) const
    {
        curl_off_t sent = 0;
        curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (sent != t.sent) {
            t.sent = sent;
            t.lastActivity = now;
        }
        bool paused;
        {
            std::lock_guard guard(t.lock);
            paused = t.paused;
        }
        // The request's own limit alone bounds the wait for its head: a
        // server may think for longer than the idle time-out before it answers.
        if (t.headDeadline && !t.headPublished) return *t.headDeadline;
        // A request held back for its reader is not idle on the network.
        return paused ? Clock::time_point::max() : t.lastActivity + config_.idleTimeout;
    }

    void resume(Transfer& t)
    {
        {
            std::lock_guard guard(t.lock);
            t.paused = false;
        }
        t.lastActivity = Clock::now();
        curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over held-back bytes right here
    }

    static std::optional<Error> failureOf(Transfer& t, CURLcode code)
    {
        if (code == CURLE_OK || t.redirectRefused) return std::nullopt;
        if (t.tooLarge) return urlError(UrlError::dataLengthExceedsMaximum);
        long verifyResult = 0;
        if (code == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        return curlError(code, verifyResult, t.errorText);
    }

    // Ends the request, on the network thread or, before it was handed over, on the caller's.
    void finish(Transfer& t, std::optional<Error> failure)
    {
        t.done = true;
        if (t.subscription) t.cancellation->unsubscribe(*t.subscription);
        t.subscription.reset();
        if (t.added) curl_multi_remove_handle(multi_, t.easy);
        t.added = false;

        std::optional<Result<HttpData>> report;
        {
            std::lock_guard guard(t.lock);
            if (!failure && !t.head) t.head = t.incoming;
            // A cancelled request has nothing more to say, not even what it had received.
            if (failure && isUrlError(*failure, UrlError::cancelled)) t.unread.clear();
            t.ended = true;
            t.failure = failure;
            if (t.completion) {
                if (failure) report.emplace(*failure);
                else report.emplace(HttpData{*t.head, std::move(t.unread)});
            }
        }
        t.changed.notify_all();
        if (report) completions_.async([completion = std::move(t.completion), result = std::move(*report)] {
            completion(result);
        });
    }

    static void publishHead(Transfer& t)
    {
        t.headPublished = true;
        {
            std::lock_guard guard(t.lock);
            t.head = t.incoming;
        }
        t.changed.notify_all();
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*>(user);
        size_t length = size * count;
        t.lastActivity = Clock::now();
        if (t.headPublished) return length;  // trailers after the body
        std::string_view line = trim(std::string_view(data, length));
        if (line.starts_with("HTTP/")) {
            // A new head begins: after an interim answer or a redirect.
            t.incoming = {};
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                auto digits = line.substr(space + 1, 3);
                std::from_chars(digits.data(), digits.data() + digits.size(), t.incoming.status);
            }
        } else if (line.empty()) {
            int kind = t.incoming.status / 100;
            bool redirect = kind == 3 && !t.incoming.header("Location").empty();
            if (redirect && lowersToHttp(t, t.incoming.header("Location"))) {
                // Stop here, before libcurl follows it: this head is the answer.
                t.redirectRefused = true;
                publishHead(t);
                return 0;
            }
            if (kind != 1 && !redirect) publishHead(t);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            t.incoming.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return length;
    }

    // Whether following `location` from where the request now is would go
    // from https to http.
    static bool lowersToHttp(Transfer& t, const std::string& location)
    {
        char* current = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
        if (!current || !std::string_view(current).starts_with("https:")) return false;
        CURLU* target = curl_url();
        char* scheme = nullptr;
        bool lowers = curl_url_set(target, CURLUPART_URL, current, 0) == CURLUE_OK &&
                      curl_url_set(target, CURLUPART_URL, location.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
                      curl_url_get(target, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      std::string_view(scheme) != "https";
        curl_free(scheme);
        curl_url_cleanup(target);
        return lowers;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user)
    {
        auto& t = *static_cast<Transfer*>(user);
        size_t length = size * count;
        t.lastActivity = Clock::now();
        if (!t.headPublished) publishHead(t);
        {
            std::lock_guard guard(t.lock);
            if (t.wholeBody && t.unread.size() + length > t.bodyLimit) {
                t.tooLarge = true;
                return 0;  // libcurl ends the request
            }
            if (!t.wholeBody && t.unread.size() >= kUnreadLimit) {
                t.paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            t.unread.append(data, length);
        }
        t.changed.notify_all();
        return length;
    }

    const HttpClientConfig config_;
    dispatch::Queue& completions_;
    CURLM* multi_ = nullptr;
    std::mutex lock_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    std::vector<std::shared_ptr<Transfer>> active_;  // the network thread's alone
    std::thread thread_;
};

}  // namespace http_internal

using http_internal::Engine;
using http_internal::Transfer;

HttpStream::HttpStream(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer))
{
}

HttpStream::~HttpStream()
{
    {
        std::lock_guard guard(transfer_->lock);
        if (transfer_->ended) return;
    }
    transfer_->cancelRequested = true;
    engine_->wake();
}

Result<HttpResponse> HttpStream::response()
{
    if (auto cancelled = failure(); cancelled && isUrlError(*cancelled, UrlError::cancelled)) return *cancelled;
    std::unique_lock guard(transfer_->lock);
    transfer_->changed.wait(guard, [this] { return transfer_->head || transfer_->ended; });
    if (transfer_->head) return *transfer_->head;
    return *transfer_->failure;
}

Result<std::optional<std::string>> HttpStream::readLine(std::size_t maxLength)
{
    using Line = std::optional<std::string>;
    if (ownFailure_) return *ownFailure_;
    for (;;) {
        skipLFAfterCR();
        // Only bytes that came since the last look can hold the line's end.
        auto end = pending_.find_first_of("\r\n", consumed_ + scanned_);
        std::size_t length = (end == std::string::npos ? pending_.size() : end) - consumed_;
        if (length > maxLength) {
            // Whatever follows is of no use: the request ends here.
            ownFailure_ = urlError(UrlError::dataLengthExceedsMaximum);
            transfer_->cancelRequested = true;
            engine_->wake();
            return *ownFailure_;
        }
        if (end != std::string::npos) {
            Line line = pending_.substr(consumed_, length);
            skipLF_ = pending_[end] == '\r';
            consumed_ = end + 1;
            scanned_ = 0;
            return line;
        }
        scanned_ = length;
        if (!pull()) {
            if (auto error = failure()) return *error;
            scanned_ = 0;
            if (consumed_ == pending_.size()) return Line{};
            Line last = pending_.substr(consumed_);
            consumed_ = pending_.size();
            return last;
        }
    }
}

Result<std::string> HttpStream::read(std::size_t maxBytes)
{
    std::string out;
    skipLFAfterCR();
    for (;;) {
        auto take = std::min(maxBytes - out.size(), pending_.size() - consumed_);
        out.append(pending_, consumed_, take);
        consumed_ += take;
        if (out.size() == maxBytes) return out;
        if (!pull()) {
            if (auto error = failure()) return *error;
            return out;
        }
    }
}

void HttpStream::skipLFAfterCR()
{
    if (!skipLF_) return;
    if (consumed_ == pending_.size()) {
        if (!pull()) return;
    }
    if (pending_[consumed_] == '\n') ++consumed_;
    skipLF_ = false;
}

bool HttpStream::pull()
{
    if (transfer_->cancellation && transfer_->cancellation->isCancelled()) return false;
    std::unique_lock guard(transfer_->lock);
    transfer_->changed.wait(guard, [this] { return !transfer_->unread.empty() || transfer_->ended; });
    if (transfer_->unread.empty()) return false;
    pending_.erase(0, consumed_);
    consumed_ = 0;
    pending_ += transfer_->unread;
    transfer_->unread.clear();
    bool resume = transfer_->paused;
    guard.unlock();
    if (resume && !transfer_->resumeRequested.exchange(true)) engine_->wake();
    return true;
}

std::optional<Error> HttpStream::failure() const
{
    if (ownFailure_) return ownFailure_;
    if (transfer_->cancellation && transfer_->cancellation->isCancelled()) return urlError(UrlError::cancelled);
    std::lock_guard guard(transfer_->lock);
    return transfer_->failure;
}

HttpClient::HttpClient(HttpClientConfig config)
    : completions_("pellora.http", 1), engine_(std::make_shared<Engine>(std::move(config), completions_))
{
}

HttpClient::~HttpClient()
{
    engine_->stop();
}

std::unique_ptr<HttpStream> HttpClient::send(HttpRequest request)
{
    auto transfer = engine_->start(std::move(request), nullptr);
    return std::unique_ptr<HttpStream>(new HttpStream(engine_, std::move(transfer)));
}

void HttpClient::load(HttpRequest request, std::function<void(Result<HttpData>)> completion)
{
    engine_->start(std::move(request), std::move(completion));
}

dispatch::Queue& HttpClient::completionQueue()
{
    return completions_;
}

}  // namespace pellora
