/*
 * Turns a batch of usage records into a JSON POST and reduces whatever comes back to one of two
 * outcomes, settled or retry. send issues a request, and its response handler either schedules
 * send again with the next attempt number or reports the outcome. Nothing is stored here: between
 * attempts the records live in the captured lambda state, and the caller decides what to keep. The
 * token can be replaced from another thread at any moment, so it is read and written under lock_.
 */
#include "services/BillingClient.h"

#include "platform/Dispatch.h"
#include "platform/System.h"
#include "platform/SystemLog.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

namespace pellora {

using nlohmann::json;

namespace {

constexpr auto kRetryDelay = std::chrono::milliseconds(600);

// The backend's "try again later": everything else it says is final.
bool isRetryable(int status)
{
    // For example, 503 is tried again, while 400 is final and lets the caller drop the batch.
    return status == 408 || status == 425 || status == 429 || status >= 500;
}

// The request body, or nothing when it cannot be written as JSON (text that is not UTF-8).
std::optional<std::string> requestBody(const std::string& token, const std::vector<BillingRec>& records)
{
    json list = json::array();
    for (const auto& rec : records) list.push_back({{"kind", rec.kind}, {"consumeId", rec.id}, {"seconds", rec.secs}});
    const json body = {{"token", token}, {"billOnly", true}, {"records", std::move(list)}};
    try {
        return body.dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string BillingClient::endpointFor(std::string_view baseUrl)
{
    // Plain concatenation, so the base address must come without a trailing slash.
    return std::string(baseUrl) + "/asr";
}

BillingClient::BillingClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}

std::string BillingClient::storedToken() const
{
    std::lock_guard guard(lock_);
    return storedToken_;
}

void BillingClient::setStoredToken(std::string token)
{
    std::lock_guard guard(lock_);
    storedToken_ = std::move(token);
}

void BillingClient::send(std::vector<BillingRec> records, int attempt, int attempts, double timeout,
                         Completion completion)
{
    // Calling an empty std::function throws, so a missing completion becomes a no-op once, here.
    if (!completion) completion = [](Outcome) {};
    // Read anew on each attempt: a retry carries a token that was set after the first request went
    // out.
    const std::string token = storedToken();
    if (token.empty()) {
        completion(Outcome::retry);
        return;
    }
    const auto url = system::parseURL(endpoint_);
    auto body = requestBody(token, records);
    if (!url || url->scheme.empty() || url->host.empty() || !body) {
        completion(Outcome::retry);
        return;
    }

    HttpRequest request{
        .method = "POST",
        .url = endpoint_,
        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
        .body = std::move(*body),
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout)),
    };
    // The client is held weakly and only taken for a retry, on the background
    // queue: the HTTP client's own queue never ends up owning it.
    http_.load(std::move(request), [weak = weak_from_this(), records = std::move(records), attempt, attempts, timeout,
                                    completion = std::move(completion)](Result<HttpData> result) mutable {
        // 0 stands for no HTTP response at all, which the next line treats as retryable.
        const int status = result.ok() ? result.value().response.status : 0;
        const bool retryable = !result.ok() || isRetryable(status);
        // Attempts count from 1: with attempts at 2, a failure at 1 schedules attempt 2, and a
        // failure there falls through to the report below. This branch must return, because it has
        // moved records and completion away.
        if (retryable && attempt < attempts) {
            dispatch::background().after(kRetryDelay, [weak, records = std::move(records), attempt, attempts, timeout,
                                                       completion = std::move(completion)]() mutable {
                if (auto self = weak.lock())
                    self->send(std::move(records), attempt + 1, attempts, timeout, std::move(completion));
            });
            return;
        }
        const auto count = std::to_string(records.size());
        if (retryable) {
            systemLog("PelloraMac: " + count + " 条时长记录上报失败（网络），留待下次补发");
            completion(Outcome::retry);
            return;
        }
        if (status != 200) systemLog("PelloraMac: " + count + " 条时长记录被拒，HTTP " + std::to_string(status));
        completion(Outcome::settled);
    });
}

}  // namespace pellora
