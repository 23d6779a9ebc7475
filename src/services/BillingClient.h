#pragma once
// Posts one batch of usage records to the vendor's backend and says whether
// the batch is finished with or must be kept and sent again. Holds the user's
// access token, in memory only.

#include "platform/HttpClient.h"
#include "services/BillingRec.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

class BillingClient : public std::enable_shared_from_this<BillingClient> {
public:
    enum class Outcome {
        settled,  // the backend answered: accepted or refused for good; drop the batch
        retry,    // not delivered: keep the batch and send it again, unchanged
    };
    using Completion = std::function<void(Outcome)>;

    // The upload address under the backend's base address.
    static std::string endpointFor(std::string_view baseUrl);

    // `endpoint` is the whole upload address (see `endpointFor`). Build with
    // std::make_shared: a retry holds the client weakly.
    explicit BillingClient(std::string endpoint);

    BillingClient(const BillingClient&) = delete;
    BillingClient& operator=(const BillingClient&) = delete;

    // The access token sent with every request; the empty string when none. Any thread.
    std::string storedToken() const;
    void setStoredToken(std::string token);

    // Uploads `records` in at most `attempts` requests of `timeout` seconds
    // each, 0.6 seconds apart after a retryable failure. `completion` runs
    // once for the whole chain: on the calling thread when no request is made,
    // else on the HTTP client's completion queue or the background queue. A
    // client that is gone when a retry is due ends the chain without a call.
    void send(std::vector<BillingRec> records, int attempt, int attempts, double timeout, Completion completion);

private:
    const std::string endpoint_;
    mutable std::mutex lock_;  // guards storedToken_ only; never held while calling out
    std::string storedToken_;
    HttpClient http_;
};

}  // namespace pellora
