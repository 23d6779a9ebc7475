#pragma once
// The one entry point from the page into native code: every call of the page
// arrives as a message with an operation name and positional arguments, and
// is dispatched by name. Results go back as events and state patches. Also
// keeps the page's mirror of the native state and runs the Douyin sign-in.
// Main thread only.

#include "bridge/DouyinSignIn.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellora {

class BillingMeter;
class EventsBus;
class LlmClient;
class PrefsStore;
class TtsEngine;
class SttEngine;
class VoicePack;
class WebView;

class MacBridge : public std::enable_shared_from_this<MacBridge> {
public:
    MacBridge(PrefsStore& prefs, std::shared_ptr<EventsBus> events, std::shared_ptr<TtsEngine> tts,
              std::shared_ptr<LlmClient> llm, std::shared_ptr<SttEngine> stt, std::shared_ptr<BillingMeter> ledger,
              std::shared_ptr<VoicePack> voicePack, std::string mockKey);

    // The script message handler "pl": a message from the page. Only messages
    // that carry `pageSecret` come from the shim of the main frame; any other
    // is dropped with a log line.
    void didReceiveMessage(const nlohmann::json& body);

    // Made afresh for every launch; the page shim holds it (see PageShim.h).
    const std::string& pageSecret() const { return pageSecret_; }

    // The web view the state patches go to; kept weakly.
    void attach(const std::shared_ptr<WebView>& view);

    // Mirrored state.
    std::string initialStateJSON() const;
    void pushMirror();
    void pushMirror(const nlohmann::json& patch);
    void voicePackChanged(const std::string& state, std::int64_t got, std::int64_t total, const std::string& err);
    static std::string deviceInfo();

    // The redirect of a Douyin sign-in, as the loopback origin received it.
    void douyinCallback(const std::string& code, const std::string& state, const std::string& err);

    // Requests for the window controller; an unset callback drops the request.
    std::function<void()> onExit;
    std::function<void()> onMicRequest;
    std::function<void(const std::string& dataURL)> onShareImage;
    std::function<void(const std::string& to, const std::string& subject, const std::string& body)> onSendMail;
    std::function<void(const std::string& url)> onOpenURL;

    // Where "now" comes from for the sign-in's time limit.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;

    // The name the page posts its messages under.
    static constexpr const char* handlerName = "pl";

    // Positional arguments of an operation, read leniently: a missing or
    // wrongly typed argument reads as "", 1.0 or false.
    class Arguments {
    public:
        explicit Arguments(const nlohmann::json& list) : list_(list) {}
        std::string text(std::size_t position) const;
        float number() const;  // position 0; 0 or below reads as 1.0
        bool flag() const;     // position 0

    private:
        const nlohmann::json& list_;
    };

private:
    struct Operation;
    static const Operation operations[];

    void handle(const std::string& op, const Arguments& args);
    nlohmann::json fullPatch() const;
    void startDouyinLogin(const std::string& url);

    PrefsStore& prefs_;
    std::shared_ptr<EventsBus> events_;
    std::shared_ptr<TtsEngine> tts_;
    std::shared_ptr<LlmClient> llm_;
    std::shared_ptr<BillingMeter> ledger_;
    std::shared_ptr<SttEngine> stt_;
    std::shared_ptr<VoicePack> voicePack_;
    std::string mockKey_;
    std::string pageSecret_;
    std::weak_ptr<WebView> webView_;
    std::string lastVoicePackState_;
    std::optional<douyin::Pending> douyinPending_;
};

}  // namespace pellora
