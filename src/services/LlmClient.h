#pragma once
// Chat completions for the page from a service with the DeepSeek
// chat-completion interface: replies streamed piece by piece or read whole,
// one retry, abort by request id, and the connection test. Nothing is
// returned to the caller: every outcome reaches the page as an event that
// carries the request id.

#include "platform/Cancellation.h"
#include "platform/HttpClient.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pellora {

class EventsBus;
class PrefsStore;

// How long a chat request or connection test may take. The wait for the
// response head is bounded by `request` alone, so a service that thinks long
// before a reply read whole is waited for; once the head has come, the body
// may stay silent for `idle` at most; nothing takes longer than `transfer`.
struct LlmClientLimits {
    std::chrono::milliseconds idle = std::chrono::seconds(20);
    std::chrono::milliseconds request = std::chrono::seconds(60);
    std::chrono::milliseconds transfer = std::chrono::seconds(300);
};

class LlmClient : public std::enable_shared_from_this<LlmClient> {
public:
    using Limits = LlmClientLimits;

    // Make it with std::make_shared: running requests hold it weakly until
    // they start. `baseUrl`: the service's origin, to which
    // "/chat/completions" is appended (the application passes
    // Endpoints::current().chatBaseUrl). An address that cannot be used makes
    // every request fail with a "NETWORK" error that says so.
    LlmClient(std::shared_ptr<EventsBus> events, std::shared_ptr<const PrefsStore> prefs, std::string baseUrl,
              Limits limits = {});

    LlmClient(const LlmClient&) = delete;
    LlmClient& operator=(const LlmClient&) = delete;

    // Main thread: "chat" (stream true) and "chatOnce" (stream false). Either
    // emits one "llm_error" before it returns or starts the request and
    // returns at once. A streamed reply whose text would pass 512 KiB, the
    // most a reply read whole can hold, ends there with "llm_error"
    // "TOO_LONG" and its connection closed.
    void start(const std::string& id, std::string_view messagesJson, bool stream);
    // Main thread: "abort", for chat requests and connection tests alike.
    void abort(const std::string& id);
    // Main thread: "testConnection"; answered by exactly one "llm_test".
    void testConnection(const std::string& id, std::string_view key, std::string_view model);

    const std::string& endpoint() const { return endpoint_; }

    // The text of a response body, read until its end or until more than
    // 512 KiB came; invalid UTF-8 becomes U+FFFD. A read failure is passed on.
    static Result<std::string> drain(HttpStream& body);
    // The reply text of a whole reply; empty when there is none.
    static std::string content(std::string_view text);
    // The text piece of one stream line's payload; none when it carries none.
    static std::optional<std::string> piece(std::string_view payload);

    // The message for the body of a response whose status was not 200.
    static std::string humanError(std::string_view body);
    struct NetFailure {
        std::string code;  // "DNS", "CONNECT", "TIMEOUT", "SSL" or "NETWORK"
        std::string message;
        bool operator==(const NetFailure&) const = default;
    };
    // A transport failure as the page is told it; `endpointHost` is named in
    // the message for a host that cannot be found.
    static NetFailure netCode(const Error& error, std::string_view endpointHost);

private:
    using Work = std::function<void(const std::shared_ptr<Cancellation>&)>;
    enum class Next { finish, retry };

    void enqueue(const std::string& id, Work work);
    // One attempt; `retry` says it is the second. Where a second one follows,
    // it is scheduled on the pool after the retry delay.
    void runChat(const std::string& id, const std::string& key, const nlohmann::json& body, bool stream,
                 const std::shared_ptr<Cancellation>& cancellation, bool retry);
    Next chatAttempt(const std::string& id, const std::string& key, const nlohmann::json& body, bool stream,
                     bool retry, bool& textSent, const std::shared_ptr<Cancellation>& cancellation);
    void runTest(const std::string& id, const std::string& key, const std::string& model, const nlohmann::json& body,
                 std::chrono::steady_clock::time_point started, const std::shared_ptr<Cancellation>& cancellation,
                 bool retried);

    HttpRequest request(const std::string& key, const nlohmann::json& body,
                        const std::shared_ptr<Cancellation>& cancellation) const;
    bool isAborted(const std::string& id);
    void finish(const std::string& id);
    void emit(std::string_view name, std::string_view id, std::string_view b, std::string_view c = {}) const;

    const std::shared_ptr<EventsBus> events_;
    const std::shared_ptr<const PrefsStore> prefs_;
    const std::string endpoint_;
    const std::string endpointHost_;
    const Limits limits_;
    HttpClient session_;
    std::mutex lock_;  // guards the two fields below, nothing else
    std::map<std::string, std::shared_ptr<Cancellation>, std::less<>> tasks_;
    std::set<std::string, std::less<>> aborted_;
};

}  // namespace pellora
