#pragma once
// The usage meter: whole seconds of speech use by kind ("asr", "tts"), kept in
// the user defaults until the backend has accepted or refused them, and
// uploaded in batches of at most one record per kind through BillingClient.
//
// Every measurement the backend has not settled is in exactly one place: the
// pending list or the one stored batch. A stored batch is sent again, the
// same id, the same records, the same consumption ids, until it settles, and
// no new batch is formed meanwhile.

#include "services/BillingClient.h"
#include "services/BillingRec.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora {

class UserDefaults;

class BillingMeter : public std::enable_shared_from_this<BillingMeter> {
public:
    using Rec = BillingRec;
    using Completion = BillingClient::Completion;

    static constexpr std::string_view kPendKey = "pellora.billMeter.pend";
    static constexpr std::string_view kBatchIdKey = "pellora.billMeter.batchId";
    static constexpr std::string_view kBatchKey = "pellora.billMeter.batch";

    // Loads the pending measurements. `defaults` must outlive the meter. Build
    // with std::make_shared: upload settlements hold the meter weakly.
    BillingMeter(std::shared_ptr<BillingClient> billing, UserDefaults& defaults);

    BillingMeter(const BillingMeter&) = delete;
    BillingMeter& operator=(const BillingMeter&) = delete;

    // One measurement; seconds below 1 are ignored, above 300 cut to 300. Ten
    // or more pending start an upload.
    void record(std::string_view kind, std::int64_t seconds);

    // Uploads the stored batch, or forms one from the pending measurements
    // (always when `force`, else from ten on), in at most two attempts of 15
    // seconds. Returns at once; `completion` runs once, where the outcome
    // becomes known. Joins an upload of the same batch under way.
    void flush(bool force, Completion completion = nullptr);

    // The access token as the page handed it over; the first non-empty one
    // forces an upload. Main thread.
    void setToken(std::string_view token);

    // The quit upload: one attempt with a 2-second request, and a wait of at
    // most `timeout` seconds for its outcome. What does not settle stays stored.
    void flushSynchronously(double timeout);

    static std::vector<Rec> loadRecs(std::string_view text);
    static std::string dumpRecs(const std::vector<Rec>& recs);

private:
    struct Batch {
        std::string id;
        std::vector<Rec> recs;
    };

    std::optional<Batch> takeBatch(bool force);
    void dispatch(Batch batch, int attempts, double timeout, Completion completion);
    // Claims the upload of `batch` under the lock: true when the caller is to
    // send it; false when `waiter` joined the upload under way or the batch
    // settled since it was taken (then `waiter` is called with `settled`).
    bool claim(const Batch& batch, Completion& waiter);
    std::string storedText(std::string_view key) const;  // caller holds lock_

    const std::shared_ptr<BillingClient> billing_;
    UserDefaults& defaults_;
    std::mutex lock_;  // guards the three fields below and the three stored values
    std::vector<Rec> pend_;
    std::string inFlight_;
    std::vector<Completion> inFlightWaiters_;
    std::string lastTok_;  // main thread only
};

}  // namespace pellora
