#include "bridge/MacBridge.h"

#include "channel/EventsBus.h"
#include "services/BillingMeter.h"
#include "services/LlmClient.h"
#include "services/TtsEngine.h"
#include "services/SttEngine.h"
#include "services/VoicePack.h"
#include "platform/System.h"
#include "platform/SystemLog.h"
#include "platform/Uuid.h"
#include "platform/WebView.h"
#include "support/Endpoints.h"
#include "support/PrefsStore.h"

#include <cstring>

namespace pellora {

namespace {

using Json = nlohmann::json;

// Page text is not always valid UTF-8; the JSON writer replaces what is not
// rather than fail.
std::string compact(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json prefsObject(const PrefsStore& prefs)
{
    Json object = Json::object();
    for (const auto& [name, value] : prefs.snapshot()) object[name] = value;
    return object;
}

}  // namespace

// --- arguments ---------------------------------------------------------------

std::string MacBridge::Arguments::text(std::size_t position) const
{
    if (position < list_.size() && list_[position].is_string()) return list_[position].get<std::string>();
    return {};
}

float MacBridge::Arguments::number() const
{
    if (list_.empty()) return 1.0f;
    float value = list_[0].is_number() ? list_[0].get<float>() : 0.0f;
    return value > 0 ? value : 1.0f;
}

bool MacBridge::Arguments::flag() const
{
    return !list_.empty() && list_[0].is_boolean() && list_[0].get<bool>();
}

// --- operations --------------------------------------------------------------

struct MacBridge::Operation {
    std::string_view name;
    void (*run)(MacBridge& bridge, const Arguments& args);
};

namespace {

// Operations the page may call that have nothing to do on this edition.
void nothing(MacBridge&, const MacBridge::Arguments&) {}

}  // namespace

// Looked up by exact, case-sensitive name, in this order. Rows marked
// "not yet" belong to services that this build does not have yet; they
// accept the call and do nothing.
const MacBridge::Operation MacBridge::operations[] = {
    {"pageReady", [](MacBridge& b, const Arguments&) { b.events_->markPageReady(); }},
    {"pageChange", [](MacBridge& b, const Arguments&) { b.ledger_->flush(true); }},
    {"setPref",
     [](MacBridge& b, const Arguments& a) {
         // The page gets what is stored, once the store has refused the value
         // or the disk has taken it or not: that is how it tells a value
         // that was not kept. Before it, "pref_error" says why the disk did
         // not keep one. The patch is made as it goes, so a flood of calls
         // costs one patch, not one each.
         auto sendPrefs = [weak = b.weak_from_this(), events = b.events_] {
             events->pushStatePatch("prefs", [weak] {
                 auto self = weak.lock();
                 return self ? compact({{"prefs", prefsObject(self->prefs_)}}) : std::string();
             });
         };
         const std::string name = a.text(0);
         const bool taken = b.prefs_.set(name, a.text(1), [sendPrefs, events = b.events_, name](const Result<void>& kept) {
             // The system's text for the cause, and its name, which the page words.
             if (!kept) {
                 const char* cause = ::strerrorname_np(kept.error().code);
                 events->emit("pref_error", name, kept.error().message, cause ? cause : "");
             }
             sendPrefs();
         });
         if (!taken) sendPrefs();
     }},
    {"chat", [](MacBridge& b, const Arguments& a) { b.llm_->start(a.text(0), a.text(1), true); }},
    {"chatOnce", [](MacBridge& b, const Arguments& a) { b.llm_->start(a.text(0), a.text(1), false); }},
    {"testConnection", [](MacBridge& b, const Arguments& a) { b.llm_->testConnection(a.text(0), a.text(1), a.text(2)); }},
    {"abort", [](MacBridge& b, const Arguments& a) { b.llm_->abort(a.text(0)); }},
    {"startListening",
     [](MacBridge& b, const Arguments& a) {
         // The page warns of a missing model from this key, and a model
         // copied in by hand since the last full patch is there all the same:
         // the round's first event reads what recognition has now.
         b.pushMirror({{"sttAvailable", b.stt_->isAvailable()}});
         b.stt_->start(a.text(0));
     }},
    {"stopListening", [](MacBridge& b, const Arguments&) { b.stt_->stop(); }},
    {"sttSetEngine", nothing},
    {"sttSetDoubaoToken", [](MacBridge& b, const Arguments& a) { b.ledger_->setToken(a.text(0)); }},
    {"sttSetDebug", [](MacBridge& b, const Arguments& a) { b.stt_->debug = a.flag(); }},
    {"sttPrepareDoubao", [](MacBridge& b, const Arguments&) { b.stt_->prepare(); }},
    {"sttPlayLast", nothing},
    {"sttStopPlay", nothing},
    {"requestMic",
     [](MacBridge& b, const Arguments&) {
         if (b.onMicRequest) b.onMicRequest();
     }},
    {"speak", [](MacBridge& b, const Arguments& a) { b.tts_->speak(a.text(0)); }},
    {"stopSpeaking", [](MacBridge& b, const Arguments&) { b.tts_->stop(); }},
    {"setSpeechRate", [](MacBridge& b, const Arguments& a) { b.tts_->rate = a.number(); }},
    {"setTtsPitch", [](MacBridge& b, const Arguments& a) { b.tts_->pitch = a.number(); }},
    {"setTtsVoice", [](MacBridge& b, const Arguments& a) { b.tts_->setVoiceName(a.text(0)); }},
    {"setTtsEngine", nothing},
    {"exitApp",
     [](MacBridge& b, const Arguments&) {
         if (b.onExit) b.onExit();
     }},
    {"sendMail",
     [](MacBridge& b, const Arguments& a) {
         if (b.onSendMail) b.onSendMail(a.text(0), a.text(1), a.text(2));
     }},
    {"shareImage",
     [](MacBridge& b, const Arguments& a) {
         if (b.onShareImage) b.onShareImage(a.text(0));
     }},
    {"downloadApk",
     [](MacBridge& b, const Arguments& a) {
         if (b.onOpenURL) b.onOpenURL(a.text(0));
     }},
    {"openPayUrl",
     [](MacBridge& b, const Arguments& a) {
         if (b.onOpenURL) b.onOpenURL(a.text(0));
     }},
    {"douyinLogin", [](MacBridge& b, const Arguments& a) { b.startDouyinLogin(a.text(0)); }},
    {"voicePackStart",
     [](MacBridge& b, const Arguments&) {
         // The page offers the pack while either part of it is missing, from
         // the state it was given; the same facts decide here.
         b.voicePack_->start(!b.stt_->isAvailable() || !b.tts_->offline());
     }},
    {"voicePackCancel", [](MacBridge& b, const Arguments&) { b.voicePack_->cancel(); }},
    {"voicePackRefresh",
     [](MacBridge& b, const Arguments&) {
         auto& pack = *b.voicePack_;
         pack.refreshFromDisk();
         b.voicePackChanged(std::string(VoicePack::rawName(pack.state())), pack.got(), pack.total(), pack.errText());
     }},
    {"vibrate", nothing},
    {"pay", [](MacBridge& b, const Arguments&) { b.events_->emit("pay_result", "6001", "Linux 版暂不支持支付宝", ""); }},
    {"warmAlipay", nothing},
};

MacBridge::MacBridge(PrefsStore& prefs, std::shared_ptr<EventsBus> events, std::shared_ptr<TtsEngine> tts,
                     std::shared_ptr<LlmClient> llm, std::shared_ptr<SttEngine> stt, std::shared_ptr<BillingMeter> ledger,
                     std::shared_ptr<VoicePack> voicePack, std::string mockKey)
    : prefs_(prefs),
      events_(std::move(events)),
      tts_(std::move(tts)),
      llm_(std::move(llm)),
      ledger_(std::move(ledger)),
      stt_(std::move(stt)),
      voicePack_(std::move(voicePack)),
      mockKey_(std::move(mockKey)),
      pageSecret_(uuid::randomHex()),
      lastVoicePackState_(VoicePack::isInstalled(voicePack_->modelsDir()) ? "ready" : "idle")
{
}

void MacBridge::attach(const std::shared_ptr<WebView>& view)
{
    dispatch::assertMainThread();
    webView_ = view;
}

void MacBridge::didReceiveMessage(const Json& body)
{
    dispatch::assertMainThread();
    // Only the application's own page may call in; a page navigated to
    // elsewhere keeps no access to native services.
    auto view = webView_.lock();
    if (!view || !showsOwnPage(*view)) return;
    if (!body.is_object()) return;
    // Any frame inside the page may post here, a frame of another origin too;
    // only the main frame's shim knows the secret.
    auto secret = body.find("secret");
    if (secret == body.end() || !secret->is_string() || secret->get_ref<const std::string&>() != pageSecret_) {
        systemLog("PelloraMac: 已丢弃非主框架的桥消息");
        return;
    }
    auto op = body.find("op");
    if (op == body.end() || !op->is_string()) return;
    static const Json noArguments = Json::array();
    auto args = body.find("args");
    handle(op->get<std::string>(), Arguments(args != body.end() && args->is_array() ? *args : noArguments));
}

void MacBridge::handle(const std::string& op, const Arguments& args)
{
    for (const auto& operation : operations) {
        if (operation.name == op) return operation.run(*this, args);
    }
    systemLog("PelloraMac: 未处理的桥方法 " + op);
}

// --- mirrored state ----------------------------------------------------------

Json MacBridge::fullPatch() const
{
    return {
        {"ttsReady", tts_->ready()},
        {"ttsEngine", tts_->engineName()},
        {"ttsOffline", true},
        {"ttsVoices", tts_->voicesJSON()},
        {"ttsVoice", tts_->currentVoiceName()},
        {"sttAvailable", stt_->isAvailable()},
        {"sttDoubaoReady", true},
        {"prefs", prefsObject(prefs_)},
    };
}

std::string MacBridge::initialStateJSON() const
{
    Json state = fullPatch();
    state["deviceInfo"] = deviceInfo();
    state["hasWechat"] = false;
    state["hasAlipay"] = false;
    state["hasDouyinLogin"] = true;
    state["platform"] = "mac";
    state["mockKey"] = mockKey_;
    state["voicePack"] = voicePack_->mirror();
    return compact(state);
}

void MacBridge::pushMirror()
{
    pushMirror(fullPatch());
}

void MacBridge::pushMirror(const Json& patch)
{
    // The event channel's path into the page: an event made after this patch
    // reads the state it brings.
    events_->pushStatePatch(compact(patch));
}

void MacBridge::voicePackChanged(const std::string& state, std::int64_t got, std::int64_t total, const std::string& err)
{
    dispatch::assertMainThread();
    Json info = {{"state", state}, {"got", got}, {"total", total}, {"err", err}};
    pushMirror({{"voicePack", info}});
    events_->emit("voicepack", compact(info), "", "");
    const bool arrived = state == "ready" && lastVoicePackState_ != "ready";
    lastVoicePackState_ = state;
    if (!arrived) return;
    // What the pack brought: recognition loads its model again and the speech
    // front rebuilds its offline voice, which announces itself with
    // "tts_ready" and, through its change callback, pushes the full state
    // (recognition's availability included) once.
    stt_->prepare();
    tts_->reloadOffline();
}

std::string MacBridge::deviceInfo()
{
    std::string machine = system::machine();
    return "Linux / " + system::operatingSystem() + " (" + (machine.empty() ? "unknown" : machine) + ")";
}

// --- Douyin sign-in ----------------------------------------------------------

void MacBridge::startDouyinLogin(const std::string& url)
{
    auto check = douyin::checkAuthorisationURL(url, Endpoints::current().douyinAuthHost);
    if (check.refusal) {
        events_->emit("douyin_result", check.refusal->code, check.refusal->error, check.refusal->message);
        return;
    }
    douyinPending_ = douyin::Pending{*check.state, clock()};
    if (onOpenURL) onOpenURL(url);
}

void MacBridge::douyinCallback(const std::string& code, const std::string& state, const std::string& err)
{
    dispatch::assertMainThread();
    // Every redirect consumes the pending sign-in, whatever its outcome.
    auto pending = std::exchange(douyinPending_, std::nullopt);
    if (auto result = douyin::validateCallback(pending, clock(), code, state, err))
        events_->emit("douyin_result", result->code, result->error, result->message);
}

}  // namespace pellora
