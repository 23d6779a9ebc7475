/*
 * Runs one listening round at a time between the page and the recognizer. start() opens a round
 * and arms the hold timer, stop() asks the recognizer to finish, and the round closes later when a
 * result reaches deliver() or an error reaches finishRound(). The flag active_ ties these
 * together: whichever ending comes first clears it, and reports that find it clear are dropped.
 * The recognizer's callbacks and the timer hold the engine weakly, so neither keeps it alive.
 */
#include "services/SttEngine.h"

#include "channel/EventsBus.h"
#include "platform/MicrophonePermission.h"
#include "services/BillingMeter.h"
#include "services/ModelFiles.h"
#include "services/WhisperRecognizer.h"
#include "support/DiagnosticLog.h"
#include "support/PrefsStore.h"
#include "support/Text.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace pellora {

namespace {

// fixed(0.12345, 3) gives "0.123"; text beyond 63 characters is cut to fit the buffer.
std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// A callback that reaches the engine only while it exists.
template <typename Action>
auto weakly(const std::weak_ptr<SttEngine>& weak, Action action)
{
    // The engine owns the recognizer that stores these callbacks, so a strong pointer here would
    // form a cycle. The lock keeps the engine alive until the action returns.
    return [weak, action](auto&&... args) {
        if (auto self = weak.lock()) action(*self, args...);
    };
}

}  // namespace

std::shared_ptr<SttEngine> SttEngine::create(std::shared_ptr<EventsBus> events, PrefsStore& prefs,
                                             std::shared_ptr<BillingMeter> ledger, MicrophonePermission& permission)
{
    dispatch::assertMainThread();
    std::shared_ptr<SttEngine> engine(new SttEngine(std::move(events), std::move(ledger), permission));
    // Only a file of the models folders may be chosen, never a path elsewhere on the disk.
    std::string model = prefs.raw("whisper_model");
    if (model.empty() || model_files::isPlainFileName(model)) engine->rec_->prefModelName = model;
    else appendSttLog("whisper_model 不是单纯的文件名，已忽略：" + model);
    std::string gpu = prefs.raw("whisper_gpu");
    // An unset preference counts as "1", and any text other than "0" leaves the GPU on.
    engine->rec_->prefGpuEnabled = (gpu.empty() ? "1" : gpu) != "0";
    // Wiring needs a weak pointer to the engine, which exists only once a shared pointer owns it,
    // so the constructor cannot do it.
    engine->wire();
    return engine;
}

SttEngine::SttEngine(std::shared_ptr<EventsBus> events, std::shared_ptr<BillingMeter> ledger,
                     MicrophonePermission& permission)
    : ledger_(std::move(ledger)),
      events_(std::move(events)),
      permission_(permission),
      rec_(std::make_shared<WhisperRecognizer>())
{
}

SttEngine::~SttEngine()
{
    cancelTimer();
}

void SttEngine::wire()
{
    std::weak_ptr<SttEngine> weak = weak_from_this();
    rec_->onReady = weakly(weak, [](SttEngine& self) {
        // A ready report that arrives after its round has ended is dropped; the other two handlers
        // make the same test inside the methods they call.
        if (self.active_) self.events_->emit("stt_ready", self.reqId_, "", "");
    });
    rec_->onFinal = weakly(weak, [](SttEngine& self, const std::string& text) { self.deliver(text); });
    rec_->onError = weakly(weak, [](SttEngine& self, const std::string& code, const std::string& message) {
        self.finishRound(code, message);
    });
}

void SttEngine::appendSttLog(std::string_view text) noexcept
{
    diagnostic_log::appendStt(text);
}

std::int64_t SttEngine::roundedSeconds(double seconds)
{
    return static_cast<std::int64_t>(std::round(seconds));  // halves away from zero
}

std::string SttEngine::debugText(std::int64_t secs, const std::string& text, double peak, double gain, double headCut,
                                 double tailCut)
{
    return "secs=" + std::to_string(secs) + " chars=" + std::to_string(text::characterCount(text)) + " peak=" +
           fixed(peak, 3) + " gain=" + fixed(gain, 1) + " cut=" + fixed(headCut, 2) + "/" + fixed(tailCut, 2);
}

void SttEngine::cancelTimer()
{
    // Also called when no timer is set, so the reference is tested first.
    if (maxHoldTimer_) maxHoldTimer_->cancel();
    maxHoldTimer_.reset();
}

void SttEngine::start(const std::string& id)
{
    dispatch::assertMainThread();
    appendSttLog("start id=" + id + " (active=" + boolText(active_) + ")");
    if (active_) {
        // A new start abandons the round in progress without a word.
        rec_->cancel();
        active_ = false;
        cancelTimer();
    }
    // This comes after the old round is abandoned, so a refused start still ends that round. The
    // event carries the new id, while reqId_ is left unchanged.
    if (permission_.status() != MicrophoneAuthorization::authorized) {
        events_->emit("stt_error", id, "NO_PERMISSION", "");
        return;
    }
    reqId_ = id;
    // Set before the recognizer starts, because its reports are ignored while this is false.
    active_ = true;
    billed_ = false;
    rec_->start();  // "stt_ready" once sound flows, or "stt_error" when capture cannot start
    auto hold = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(maxHoldSeconds));
    // The time limit goes through stop(), as the page's own request does, so a round that reaches
    // it can still end in a result.
    maxHoldTimer_ = dispatch::mainAfter(hold, weakly(weak_from_this(), [](SttEngine& self) { self.stop(); }));
}

void SttEngine::stop()
{
    dispatch::assertMainThread();
    appendSttLog(std::string("stop (active=") + boolText(active_) + " id=" + reqId_ + ")");
    // active_ stays true past this point: clearing it here would make deliver() drop the result
    // that finish() leads to.
    if (!active_) return;
    cancelTimer();
    rec_->finish();
}

void SttEngine::deliver(const std::string& text)
{
    if (!active_) return;
    // Cleared before anything is sent, so a second result for this round goes no further.
    active_ = false;
    cancelTimer();
    const auto& r = *rec_;
    std::int64_t secs = roundedSeconds(r.capturedSeconds);
    std::string figures = debugText(secs, text, r.lastPeak, r.lastGain, r.lastHeadCut, r.lastTailCut);
    // The page gets these figures only in debug mode and ahead of the result; the log line below
    // is written either way.
    if (debug) events_->emit("stt_debug", "mac_final", figures, "");
    appendSttLog("final id=" + reqId_ + " secs=" + std::to_string(secs) + " peak=" + fixed(r.lastPeak, 3) +
                 " gain=" + fixed(r.lastGain, 1) + " cut=" + fixed(r.lastHeadCut, 2) + "/" + fixed(r.lastTailCut, 2) +
                 " \"" + text + "\"");
    events_->emit("stt_final", reqId_, text, "");
    // A capture of 0.4 seconds rounds to 0 and records nothing, while 0.5 rounds to 1 and is
    // recorded. start() clears billed_ for each round.
    if (!billed_ && secs >= 1) {
        billed_ = true;
        ledger_->record("asr", secs);
    }
}

void SttEngine::finishRound(const std::string& code, const std::string& message)
{
    if (!active_) return;
    // Cleared before the recognizer is cancelled, so anything it reports during the cancel meets a
    // closed round. No usage is recorded on this path.
    active_ = false;
    cancelTimer();
    rec_->cancel();  // a transcription still pending for this round is dropped
    appendSttLog("error id=" + reqId_ + " code=" + code + " msg=" + message);
    events_->emit("stt_error", reqId_, code, message);
}

void SttEngine::prepare()
{
    dispatch::assertMainThread();
    rec_->prepare();
}

void SttEngine::shutdown()
{
    dispatch::assertMainThread();
    // The timer goes first, so that it cannot call stop() on a recognizer already shut down.
    cancelTimer();
    rec_->shutdown();
}

bool SttEngine::isAvailable() const
{
    dispatch::assertMainThread();
    return rec_->isAvailable();
}

}  // namespace pellora
