/*
 * Collects speech seconds durably and hands them to the backend in summed batches. A measurement
 * enters the pending list through record; flush takes the stored batch or folds the pending list
 * into a new one, claims it so that a batch has one upload at a time, and dispatches it. The
 * settle callback then clears the stored batch or leaves it for a later flush. The lock is not
 * recursive, so it is released before completions run or the client is called, as those may come
 * back into the meter.
 */
#include "services/BillingMeter.h"

#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"
#include "support/Text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <semaphore>

namespace pellora {

using nlohmann::json;
using Outcome = BillingClient::Outcome;

namespace {

constexpr std::int64_t kMaxMeasurement = 300;
constexpr std::size_t kUploadAt = 10;
constexpr int kFlushAttempts = 2;
constexpr double kFlushTimeout = 15.0;
constexpr double kQuitTimeout = 2.0;

// A fresh consumption id: "mac_tts_" or "mac_" and 32 hex digits.
std::string consumptionId(std::string_view kind)
{
    return (kind == "tts" ? "mac_tts_" : "mac_") + uuid::randomHex();
}

// "macb", the time in milliseconds since 1970, 8 hex digits.
std::string batchId()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return "macb" + std::to_string(millis) + uuid::randomHex().substr(0, 8);
}

// A JSON number that is exactly a signed 64-bit integer.
std::optional<std::int64_t> exactInt64(const json& value)
{
    // The JSON parser stores 5 as unsigned and -5 as signed, and is_number_integer is true for
    // both, hence the second test.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_float()) {
        // NaN fails the negated range test below, 5.0 passes as 5 and 5.5 is refused. The range
        // has to be tested before the cast, which is undefined for a double outside it.
        const double d = value.get<double>();
        // 2^63 is the first double past the range; -2^63 itself is in it.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

std::optional<BillingRec> BillingRec::parse(const json& object)
{
    if (!object.is_object()) return std::nullopt;
    const auto k = object.find("k");
    const auto s = object.find("s");
    const auto id = object.find("id");
    if (k == object.end() || !k->is_string() || (*k != "asr" && *k != "tts")) return std::nullopt;
    if (s == object.end()) return std::nullopt;
    const auto secs = exactInt64(*s);
    // The limit of 300 is not applied here, because a batch record holds the sum of many
    // measurements.
    if (!secs || *secs <= 0) return std::nullopt;
    if (id == object.end() || !id->is_string()) return std::nullopt;
    auto idText = id->get<std::string>();
    if (text::characterCount(idText) < 8) return std::nullopt;
    return BillingRec{k->get<std::string>(), *secs, std::move(idText)};
}

BillingMeter::BillingMeter(std::shared_ptr<BillingClient> billing, UserDefaults& defaults)
    : billing_(std::move(billing)), defaults_(defaults)
{
    std::lock_guard guard(lock_);
    pend_ = loadRecs(storedText(kPendKey));
}

std::string BillingMeter::storedText(std::string_view key) const
{
    const auto value = defaults_.value(key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

void BillingMeter::record(std::string_view kind, std::int64_t seconds)
{
    if (seconds < 1) return;
    if (seconds > kMaxMeasurement) {
        systemLog("PelloraMac: " + std::string(kind) + " 单条计量异常（" + std::to_string(seconds) + " 秒）已截断");
        seconds = kMaxMeasurement;
    }
    // A kind other than "tts" is counted as "asr": BillingRec::parse accepts just these two, so
    // another name would be lost at the next load.
    const std::string storedKind = kind == "tts" ? "tts" : "asr";
    Rec rec{storedKind, seconds, consumptionId(storedKind)};

    std::size_t pending = 0;
    {
        std::lock_guard guard(lock_);
        pend_.push_back(std::move(rec));
        // A failed write is logged by the defaults and kept in memory: the meter goes on.
        (void)defaults_.set(std::string(kPendKey), dumpRecs(pend_));
        pending = pend_.size();
    }
    // Called after the lock is released, since flush takes it again. While a batch stays unsettled
    // the pending list keeps growing, and each record from the tenth on tries that batch again.
    if (pending >= kUploadAt) flush(false);
}

std::optional<BillingMeter::Batch> BillingMeter::takeBatch(bool force)
{
    // Without a token nothing is folded, so the measurements stay pending one by one.
    if (billing_->storedToken().empty()) return std::nullopt;

    std::lock_guard guard(lock_);
    // A stored batch comes first, whatever force and the pending count say. An id whose records no
    // longer load is passed over, and a new batch may overwrite it.
    if (auto storedId = storedText(kBatchIdKey); !storedId.empty()) {
        if (auto recs = loadRecs(storedText(kBatchKey)); !recs.empty()) return Batch{std::move(storedId), std::move(recs)};
    }
    if (pend_.empty() || (pend_.size() < kUploadAt && !force)) return std::nullopt;

    Batch batch{batchId(), {}};
    std::int64_t asr = 0, tts = 0;
    // Pending asr 120, tts 30 and asr 300 become two records, asr 420 and tts 30.
    for (const auto& rec : pend_) (rec.kind == "tts" ? tts : asr) += rec.secs;
    // The sums get consumption ids of their own; those of the single measurements are not sent.
    // The new ids are stored with the batch, so a resend repeats them.
    if (asr > 0) batch.recs.push_back({"asr", asr, consumptionId("asr")});
    if (tts > 0) batch.recs.push_back({"tts", tts, consumptionId("tts")});

    // One atomic write: a crash leaves the measurements either all pending or
    // all in the batch, never in both and never in neither.
    (void)defaults_.apply({
        {std::string(kPendKey), json("")},
        {std::string(kBatchIdKey), json(batch.id)},
        {std::string(kBatchKey), json(dumpRecs(batch.recs))},
    });
    pend_.clear();
    return batch;
}

bool BillingMeter::claim(const Batch& batch, Completion& waiter)
{
    {
        std::lock_guard guard(lock_);
        // inFlight_ is empty while no upload runs, and a batch id never is, so an idle meter does
        // not match.
        if (inFlight_ == batch.id) {
            inFlightWaiters_.push_back(std::move(waiter));
            return false;
        }
        // Settled between takeBatch and here: sending it again would only repeat it.
        if (storedText(kBatchIdKey) == batch.id) {
            // waiter is left untouched on this path, because the caller goes on to move it into
            // dispatch.
            inFlight_ = batch.id;
            return true;
        }
    }
    waiter(Outcome::settled);
    return false;
}

void BillingMeter::flush(bool force, Completion completion)
{
    if (!completion) completion = [](Outcome) {};
    auto batch = takeBatch(force);
    // Having nothing to upload, or no token yet, is reported as settled.
    if (!batch) {
        completion(Outcome::settled);
        return;
    }
    if (claim(*batch, completion)) dispatch(std::move(*batch), kFlushAttempts, kFlushTimeout, std::move(completion));
}

void BillingMeter::dispatch(Batch batch, int attempts, double timeout, Completion completion)
{
    // Runs when the upload ends, maybe after the meter is gone: then the batch stays stored and
    // only this call's completion is told.
    auto settle = [weak = weak_from_this(), id = batch.id, completion = std::move(completion)](Outcome outcome) {
        std::vector<Completion> waiters;
        if (auto self = weak.lock()) {
            // The guard is destroyed before self, so the mutex is unlocked while the meter still
            // exists, even if self is the last reference.
            std::lock_guard guard(self->lock_);
            self->inFlight_.clear();
            // Swapped out so that the waiters run unlocked; one that calls flush again would
            // otherwise deadlock.
            waiters.swap(self->inFlightWaiters_);
            if (outcome == Outcome::settled && self->storedText(kBatchIdKey) == id) {
                (void)self->defaults_.apply({{std::string(kBatchIdKey), json("")}, {std::string(kBatchKey), json("")}});
            }
        }
        completion(outcome);
        for (auto& waiter : waiters) waiter(outcome);
    };

    // The token may have been cleared since takeBatch. Ending through settle also releases
    // inFlight_; a bare return would leave later flushes joined to an upload that never ends.
    bool sendable = !billing_->storedToken().empty() && !batch.recs.empty();
    for (const auto& rec : batch.recs) sendable = sendable && rec.secs > 0;
    if (!sendable) {
        settle(Outcome::retry);
        return;
    }
    billing_->send(std::move(batch.recs), 1, attempts, timeout, std::move(settle));
}

void BillingMeter::setToken(std::string_view token)
{
    billing_->setStoredToken(text::trimWhitespaceAndNewlines(token));
    // Compared with the previous token, not with all earlier ones: after "a", a change to "b" does
    // not force an upload, but going to empty and then to "c" does. The client has to hold the
    // token before flush, since takeBatch asks it.
    const bool first = lastTok_.empty();
    lastTok_ = std::string(token);
    if (first && !token.empty()) flush(true);
}

void BillingMeter::flushSynchronously(double timeout)
{
    auto batch = takeBatch(true);
    if (!batch) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                  std::chrono::duration<double>(timeout));
    // Shared with the upload, which may signal it long after this wait gave up.
    auto outcomeKnown = std::make_shared<std::binary_semaphore>(0);
    // Released once: by this upload, by one already under way, or by claim itself when the batch
    // has settled meanwhile.
    Completion signal = [outcomeKnown](Outcome) { outcomeKnown->release(); };
    if (claim(*batch, signal)) dispatch(std::move(*batch), 1, kQuitTimeout, std::move(signal));
    // The result is ignored: after a timeout the batch is still stored and goes out again with the
    // same ids.
    outcomeKnown->try_acquire_until(deadline);
}

std::vector<BillingMeter::Rec> BillingMeter::loadRecs(std::string_view text)
{
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return {};
    // One element that is not an object voids the whole text, while an object that fails
    // Rec::parse is just skipped.
    for (const auto& element : parsed)
        if (!element.is_object()) return {};
    std::vector<Rec> recs;
    for (const auto& element : parsed)
        if (auto rec = Rec::parse(element)) recs.push_back(std::move(*rec));
    return recs;
}

std::string BillingMeter::dumpRecs(const std::vector<Rec>& recs)
{
    if (recs.empty()) return {};
    json list = json::array();
    for (const auto& rec : recs) list.push_back({{"k", rec.kind}, {"s", rec.secs}, {"id", rec.id}});
    try {
        return list.dump();
    } catch (const json::exception&) {
        return {};
    }
}

}  // namespace pellora
