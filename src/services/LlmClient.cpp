#include "services/LlmClient.h"

#include "channel/EventsBus.h"
#include "platform/Dispatch.h"
#include "platform/System.h"
#include "support/PrefsStore.h"
#include "support/Text.h"
#include "support/Utf8.h"

#include <algorithm>
#include <cmath>

namespace pellora {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kChatModel = "deepseek-flash";
constexpr auto kRetryDelay = 700ms;
constexpr std::size_t kDrainLimit = 524'288;  // 512 KiB; one byte more shows the body went on
// A streamed reply may hold as much text as a reply read whole, no more: a
// service or a proxy that streams without end would otherwise fill the
// memory, here and in the page.
constexpr std::size_t kStreamedReplyLimit = kDrainLimit;
// A stream line longer than any piece of text the service sends: past it the
// stream is taken for broken rather than buffered on.
constexpr std::size_t kStreamLineLimit = 1 << 20;
constexpr std::size_t kMessageCut = 300;       // characters
// The platform's JSON reader refuses deeper nesting; writing such a value out
// again would also run the stack out.
constexpr std::size_t kMaxNesting = 512;

bool nestsDeeperThan(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// An object or an array, as the platform's JSON reader reads it with its
// default options; none for anything else.
std::optional<json> readJson(std::string_view text)
{
    if (nestsDeeperThan(text, kMaxNesting)) return std::nullopt;
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object() && !value.is_array()) return std::nullopt;  // a discarded value is neither
    return value;
}

std::string writeJson(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json* member(const json& object, std::string_view name)
{
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The first element of "choices" when that is a non-empty array of objects.
const json* firstChoice(const json& reply)
{
    const json* choices = member(reply, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return nullptr;
    if (!std::ranges::all_of(*choices, [](const json& choice) { return choice.is_object(); })) return nullptr;
    return &choices->front();
}

// choices[0].<container>.content, when every step has the right type.
std::optional<std::string> choiceContent(std::string_view text, std::string_view container)
{
    auto reply = readJson(text);
    if (!reply) return std::nullopt;
    const json* choice = firstChoice(*reply);
    const json* inner = choice ? member(*choice, container) : nullptr;
    const json* content = inner && inner->is_object() ? member(*inner, "content") : nullptr;
    if (!content || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
}

std::string cut(std::string_view message)
{
    return std::string(text::characterPrefix(message, kMessageCut));
}

std::string characters(std::string_view reply)
{
    return std::to_string(text::characterCount(reply));
}

bool isRetryableStatus(int status)
{
    return status == 429 || status >= 500;
}

std::string statusCode(int status)
{
    return "HTTP_" + std::to_string(status);
}

long long millisecondsSince(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// The member as an integer when it holds an integral number, else 0.
json integerOrZero(const json* object, std::string_view name)
{
    const json* value = object ? member(*object, name) : nullptr;
    if (!value) return 0;
    if (value->is_number_integer()) return *value;
    if (value->is_number_float()) {
        double number = value->get<double>();
        if (std::trunc(number) == number && std::fabs(number) < 0x1p63) return static_cast<long long>(number);
    }
    return 0;
}

// The first 5 and the last 4 characters around an ellipsis; nothing for a
// key shorter than 8.
std::string keyTail(std::string_view key)
{
    std::size_t count = text::characterCount(key);
    if (count < 8) return {};
    std::size_t tailStart = text::characterPrefix(key, count - 4).size();
    return std::string(text::characterPrefix(key, 5)) + "…" + std::string(key.substr(tailStart));
}

json testSuccess(std::string_view text, const std::string& modelSent, std::string_view key, long long ms)
{
    json reply = readJson(text).value_or(json::object());
    if (!reply.is_object()) reply = json::object();
    const json* choice = firstChoice(reply);
    const json* message = choice ? member(*choice, "message") : nullptr;
    const json* content = message && message->is_object() ? member(*message, "content") : nullptr;
    const json* finish = choice ? member(*choice, "finish_reason") : nullptr;
    const json* usage = member(reply, "usage");
    if (usage && !usage->is_object()) usage = nullptr;
    const json* details = usage ? member(*usage, "completion_tokens_details") : nullptr;
    if (details && !details->is_object()) details = nullptr;
    const json* model = member(reply, "model");

    return {
        {"ok", true},
        {"ms", ms},
        {"http", 200},
        {"model", model && model->is_string() ? model->get<std::string>() : modelSent},
        {"reply", content && content->is_string() ? text::trimWhitespaceAndNewlines(content->get_ref<const std::string&>()) : ""},
        {"finish", finish && finish->is_string() ? finish->get<std::string>() : ""},
        {"prompt_tokens", integerOrZero(usage, "prompt_tokens")},
        {"completion_tokens", integerOrZero(usage, "completion_tokens")},
        {"reasoning_tokens", integerOrZero(details, "reasoning_tokens")},
        {"keyTail", keyTail(key)},
    };
}

json testFailure(long long ms, int http, std::string code, std::string_view error)
{
    return {{"ok", false}, {"ms", ms}, {"http", http}, {"code", std::move(code)}, {"error", cut(error)}};
}

}  // namespace

LlmClient::LlmClient(std::shared_ptr<EventsBus> events, std::shared_ptr<const PrefsStore> prefs, std::string baseUrl,
                     Limits limits)
    : events_(std::move(events)),
      prefs_(std::move(prefs)),
      endpoint_(std::move(baseUrl) + "/chat/completions"),
      endpointHost_([this] {
          auto parts = system::parseURL(endpoint_);
          return parts ? parts->host : std::string();
      }()),
      limits_(limits),
      session_({
          .headers = {{"Accept", "application/json"}},
          .idleTimeout = limits.idle,
          .transferLimit = limits.transfer,
      })
{
}

// ---------------------------------------------------------------------------
// Chat requests

void LlmClient::start(const std::string& id, std::string_view messagesJson, bool stream)
{
    dispatch::assertMainThread();
    std::string key = text::trimWhitespaceAndNewlines(prefs_->raw(PrefsStore::kApiKey));
    if (key.empty()) return emit("llm_error", id, "NO_KEY", "请先登录后再用");

    auto messages = readJson(messagesJson);
    bool isListOfObjects = messages && messages->is_array()
        && std::ranges::all_of(*messages, [](const json& message) { return message.is_object(); });
    if (!isListOfObjects) return emit("llm_error", id, "PARSE", "消息体无法解析");

    json body = {
        {"model", kChatModel},
        {"messages", std::move(*messages)},
        {"stream", stream},
        {"temperature", 0.8},
        {"thinking", {{"type", "disabled"}}},
        {"max_tokens", 1000},
    };
    enqueue(id, [weak = weak_from_this(), id, key = std::move(key), body = std::move(body), stream](const auto& cancellation) {
        if (auto self = weak.lock()) self->runChat(id, key, body, stream, cancellation, false);
    });
}

void LlmClient::abort(const std::string& id)
{
    dispatch::assertMainThread();
    std::shared_ptr<Cancellation> task;
    {
        std::lock_guard guard(lock_);
        aborted_.insert(id);
        if (auto found = tasks_.find(id); found != tasks_.end()) task = found->second;
    }
    // The request hears of it once the main thread's present job is done.
    // Cancelled at once, the request could wake and test the mark before a
    // start of the same id that follows in the same job had cleared it, so
    // that the same calls ended it now as aborted, now as failed.
    if (task) dispatch::mainAsync([task] { task->cancel(); });
}

void LlmClient::enqueue(const std::string& id, Work work)
{
    std::lock_guard guard(lock_);
    aborted_.erase(id);
    auto cancellation = std::make_shared<Cancellation>();
    // A request holds its thread while it waits for the service, so it goes
    // to the pool that grows rather than the one sized to the cores.
    dispatch::longRunning().async([work = std::move(work), cancellation] { work(cancellation); });
    // An earlier request under the same id is not cancelled: it runs on and
    // keeps emitting under that id.
    tasks_[id] = std::move(cancellation);
}

void LlmClient::runChat(const std::string& id, const std::string& key, const json& body, bool stream,
                        const std::shared_ptr<Cancellation>& cancellation, bool retry)
{
    if (isAborted(id)) {
        emit("llm_abort", id, "0");
        return finish(id);
    }
    // A retry follows only an attempt that sent the page no text.
    bool textSent = false;
    if (chatAttempt(id, key, body, stream, retry, textSent, cancellation) == Next::finish) return finish(id);
    // An abort cuts the wait short; the retry then reports it.
    afterDelayOrCancel(dispatch::longRunning(), kRetryDelay, cancellation,
                       [weak = weak_from_this(), id, key, body, stream, cancellation] {
                           if (auto self = weak.lock()) self->runChat(id, key, body, stream, cancellation, true);
                       });
}

LlmClient::Next LlmClient::chatAttempt(const std::string& id, const std::string& key, const json& body, bool stream,
                                       bool retry, bool& textSent, const std::shared_ptr<Cancellation>& cancellation)
{
    auto failed = [&](const Error& error) {
        if (isAborted(id)) {
            emit("llm_abort", id, "0");
            return Next::finish;
        }
        auto [code, message] = netCode(error, endpointHost_);
        if (!retry && !textSent) return Next::retry;
        emit("llm_error", id, code, message);
        return Next::finish;
    };

    auto response = session_.send(request(key, body, cancellation));
    auto head = response->response();
    if (!head.ok()) return failed(head.error());
    int status = head.value().status;

    if (status != 200) {
        auto text = drain(*response);
        if (!text.ok()) return failed(text.error());
        if (!retry && isRetryableStatus(status) && !textSent) return Next::retry;
        emit("llm_error", id, statusCode(status), cut(humanError(text.value())));
        return Next::finish;
    }

    if (!stream) {
        auto text = drain(*response);
        if (!text.ok()) return failed(text.error());
        std::string reply = content(text.value());
        if (!reply.empty()) {
            emit("llm_delta", id, reply);
            textSent = true;
            emit("llm_done", id, reply);
            return Next::finish;
        }
        if (!retry) return Next::retry;
        emit("llm_error", id, "EMPTY", "模型返回为空");
        return Next::finish;
    }

    std::string reply;
    for (;;) {
        auto line = response->readLine(kStreamLineLimit);
        if (!line.ok()) return failed(line.error());
        if (!line.value()) break;
        if (isAborted(id)) {
            emit("llm_abort", id, characters(reply));
            return Next::finish;
        }
        std::string_view raw = *line.value();
        if (!raw.starts_with("data:")) continue;
        std::string payload = text::trimWhitespace(utf8::lossy(raw.substr(5)));
        if (payload == "[DONE]") break;
        if (auto fragment = piece(payload)) {
            if (fragment->size() > kStreamedReplyLimit - reply.size()) {
                // Returning drops the response, which closes the connection.
                emit("llm_error", id, "TOO_LONG", "回复过长，已停止接收");
                return Next::finish;
            }
            reply += *fragment;
            emit("llm_delta", id, *fragment);
            textSent = true;
        }
    }
    if (isAborted(id)) {
        emit("llm_abort", id, characters(reply));
        return Next::finish;
    }
    if (retry || !reply.empty()) {
        emit("llm_done", id, reply);
        return Next::finish;
    }
    return Next::retry;
}

HttpRequest LlmClient::request(const std::string& key, const json& body,
                               const std::shared_ptr<Cancellation>& cancellation) const
{
    return {
        .method = "POST",
        .url = endpoint_,
        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
        .body = writeJson(body),
        .timeout = limits_.request,
        .cancellation = cancellation,
    };
}

bool LlmClient::isAborted(const std::string& id)
{
    std::lock_guard guard(lock_);
    return aborted_.contains(id);
}

void LlmClient::finish(const std::string& id)
{
    // Whichever request is registered under the id leaves, even a later one.
    std::lock_guard guard(lock_);
    tasks_.erase(id);
}

void LlmClient::emit(std::string_view name, std::string_view id, std::string_view b, std::string_view c) const
{
    events_->emit(name, id, b, c);
}

// ---------------------------------------------------------------------------
// Connection test

void LlmClient::testConnection(const std::string& id, std::string_view key, std::string_view model)
{
    dispatch::assertMainThread();
    // Only spaces and tabs leave the argument: what the user typed is tested as typed.
    std::string chosenKey = text::trimWhitespace(key);
    if (chosenKey.empty()) chosenKey = text::trimWhitespaceAndNewlines(prefs_->raw(PrefsStore::kApiKey));
    std::string chosenModel = text::trimWhitespace(model);
    if (chosenModel.empty()) chosenModel = prefs_->raw("model");
    if (chosenModel.empty()) chosenModel = kChatModel;

    if (chosenKey.empty()) return emit("llm_test", id, writeJson(testFailure(0, 0, "NO_KEY", "请先填写 DeepSeek API Key")));

    json body = {
        {"model", chosenModel},
        {"messages", json::array({{{"role", "user"}, {"content", "Reply with the single word: OK"}}})},
        {"stream", false},
        {"temperature", 0},
        {"thinking", {{"type", "disabled"}}},
        {"max_tokens", 64},
    };
    auto started = std::chrono::steady_clock::now();
    enqueue(id, [weak = weak_from_this(), id, key = std::move(chosenKey), model = std::move(chosenModel),
                 body = std::move(body), started](const auto& cancellation) {
        if (auto self = weak.lock()) self->runTest(id, key, model, body, started, cancellation, false);
    });
}

void LlmClient::runTest(const std::string& id, const std::string& key, const std::string& model, const json& body,
                        std::chrono::steady_clock::time_point started, const std::shared_ptr<Cancellation>& cancellation,
                        bool retried)
{
    struct Response {
        int status;
        std::string text;
    };
    auto attempt = [&]() -> Result<Response> {
        auto response = session_.send(request(key, body, cancellation));
        auto head = response->response();
        if (!head.ok()) return head.error();
        auto text = drain(*response);
        if (!text.ok()) return text.error();
        return Response{head.value().status, std::move(text.value())};
    };

    auto outcome = attempt();
    bool retryable = !outcome.ok() || isRetryableStatus(outcome.value().status);
    if (!retried && retryable) {
        // A cancelled wait is no failure of its own: the second attempt then fails at once.
        afterDelayOrCancel(dispatch::longRunning(), kRetryDelay, cancellation,
                           [weak = weak_from_this(), id, key, model, body, started, cancellation] {
                               if (auto self = weak.lock()) self->runTest(id, key, model, body, started, cancellation, true);
                           });
        return;
    }
    json result;
    if (!outcome.ok()) {
        auto [code, message] = netCode(outcome.error(), endpointHost_);
        result = testFailure(millisecondsSince(started), 0, std::move(code), message);
    } else if (const auto& [status, text] = outcome.value(); status == 200) {
        result = testSuccess(text, model, key, millisecondsSince(started));
    } else {
        result = testFailure(millisecondsSince(started), status, statusCode(status), humanError(text));
    }
    emit("llm_test", id, writeJson(result));
    finish(id);
}

// ---------------------------------------------------------------------------
// Reading replies

Result<std::string> LlmClient::drain(HttpStream& body)
{
    auto bytes = body.read(kDrainLimit + 1);
    if (!bytes.ok()) return bytes.error();
    return utf8::lossy(bytes.value());
}

std::string LlmClient::content(std::string_view text)
{
    return choiceContent(text, "message").value_or("");
}

std::optional<std::string> LlmClient::piece(std::string_view payload)
{
    auto piece = choiceContent(payload, "delta");
    if (!piece || piece->empty()) return std::nullopt;
    return piece;
}

// ---------------------------------------------------------------------------
// Failure texts

std::string LlmClient::humanError(std::string_view body)
{
    if (auto reply = readJson(body)) {
        const json* error = member(*reply, "error");
        const json* message = error && error->is_object() ? member(*error, "message") : nullptr;
        if (message && message->is_string()) return message->get<std::string>();
    }
    if (!body.empty()) return std::string(body);
    return "请求失败";
}

LlmClient::NetFailure LlmClient::netCode(const Error& error, std::string_view endpointHost)
{
    switch (static_cast<UrlError>(error.code)) {
    case UrlError::cannotFindHost:
    case UrlError::dnsLookupFailed: return {"DNS", "无法解析 " + std::string(endpointHost) + " 这个域名"};
    case UrlError::cannotConnectToHost:
    case UrlError::networkConnectionLost: return {"CONNECT", "连接被拒绝或中断"};
    case UrlError::timedOut: return {"TIMEOUT", "连接 DeepSeek 超时（网络较慢或被限流）"};
    case UrlError::secureConnectionFailed:
    case UrlError::serverCertificateUntrusted:
    case UrlError::clientCertificateRejected: return {"SSL", "HTTPS 握手失败：" + error.message};
    default: return {"NETWORK", error.message};
    }
}

}  // namespace pellora
