#pragma once
// Owns the window, the web view that shows the front end, the loopback origin
// that serves it, and every native service, for the life of the process.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

namespace pellora {

class BillingClient;
class BillingMeter;
class EventsBus;
class LlmClient;
class LocalOriginServer;
class MacBridge;
class PrefsStore;
class TtsEngine;
class SttEngine;
class VoicePack;
class WebView;
class Window;

class MainWindowController : public std::enable_shared_from_this<MainWindowController> {
public:
    // `lockFailure`: why the instance lock could not be taken, when it could
    // not; the voice pack then leaves its files alone.
    explicit MainWindowController(std::optional<std::string> lockFailure = std::nullopt);
    ~MainWindowController();

    void setupBridge();
    void setupWebView();
    void startServer();
    void showWindow();

    Window& window() { return *window_; }

    PrefsStore& prefs() { return *prefs_; }

    // Services built on first use, in the order the launch touches them.
    BillingMeter& ledger();
    TtsEngine& tts();
    SttEngine& stt();
    VoicePack& voicePack();

    // The window services the page asks for.
    void requestMicIfNeeded();
    void shareImage(const std::string& dataURL);
    void sendMail(const std::string& to, const std::string& subject, const std::string& body);
    static std::optional<std::string> mailtoURL(const std::string& to, const std::string& subject,
                                                const std::string& body);

    // The start-up failure alert for a start that found another instance
    // running and could not show it; the application ends when it is dismissed.
    static void showAnotherInstanceRunning();

private:
    LlmClient& llm();
    MacBridge& bridge();

    void emitMicAnswer(bool granted);
    static void showFatal(const std::string& text);
    void requestExit();
    void openExternal(const std::string& url);
    static std::optional<std::string> readResource(const std::string& name);
    static std::string loadMockKey();
    static std::string signInResultPage();

    const std::optional<std::string> lockFailure_;
    std::unique_ptr<Window> window_;
    std::shared_ptr<PrefsStore> prefs_;
    std::shared_ptr<EventsBus> events_;
    std::shared_ptr<BillingClient> billing_;
    std::shared_ptr<BillingMeter> ledger_;
    std::shared_ptr<TtsEngine> tts_;
    std::shared_ptr<SttEngine> stt_;
    std::shared_ptr<LlmClient> llm_;
    std::shared_ptr<VoicePack> voicePack_;
    std::shared_ptr<MacBridge> bridge_;
    std::shared_ptr<WebView> webView_;
    std::shared_ptr<LocalOriginServer> server_;
    bool micQuestionUp_ = false;  // the microphone question asked for the page is on screen
};

}  // namespace pellora
