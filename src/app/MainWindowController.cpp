#include "app/MainWindowController.h"

#include "channel/EventsBus.h"
#include "bridge/DouyinSignIn.h"
#include "bridge/MacBridge.h"
#include "channel/PageShim.h"
#include "net/LocalOriginServer.h"
#include "platform/CredentialStore.h"
#include "services/BillingClient.h"
#include "services/BillingMeter.h"
#include "services/LlmClient.h"
#include "services/TtsEngine.h"
#include "services/SttEngine.h"
#include "services/VoicePack.h"
#include "support/Endpoints.h"
#include "platform/System.h"
#include "platform/UserDefaults.h"
#include "support/PrefsStore.h"
#include "platform/Alert.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/Files.h"
#include "platform/MicrophonePermission.h"
#include "platform/Paths.h"
#include "platform/Sharing.h"
#include "platform/SystemLog.h"
#include "platform/WebView.h"
#include "platform/Window.h"
#include "support/Text.h"
#include "support/Url.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace pellora {

namespace {

// The page's own background (style.css, body). The web process takes a
// moment to start and the page to draw; until then the window and the view
// show this colour rather than a blank frame of another.
constexpr std::string_view pageBackground = "#f5f7fb";

// The names of the posters handed to the sharing programs.
constexpr std::string_view posterPrefix = "pellora-share-";

// The port is usually held by an instance started before, whose window the
// user cannot find: closing the window only hides it, and without a desktop
// session bus a new start cannot hand over to it.
constexpr char portTakenHint[] =
    "\n\n佩洛拉可能已在运行：关闭窗口或按 Ctrl+H 只会把窗口隐藏，程序仍在运行。"
    "从桌面的应用程序菜单再次启动佩洛拉，会显示它的窗口。"
    "若窗口仍不出现（例如没有桌面会话时），请先结束正在运行的佩洛拉（在终端执行 pkill -x pellora），再重新启动。"
    "也可能是别的程序占用了这个端口。";

// Another instance holds the data folder, and its window could not be asked
// to show itself (it runs another build of the program).
constexpr char anotherInstanceText[] =
    "佩洛拉已在运行，但没能显示它的窗口。请先结束正在运行的佩洛拉（在终端执行 pkill -x pellora），再重新启动。";

std::string windowTitle()
{
    std::string version = paths::appVersion();
    return "佩洛拉 v" + (version.empty() ? std::string("?") : version);
}

}  // namespace

MainWindowController::MainWindowController(std::optional<std::string> lockFailure)
    : lockFailure_(std::move(lockFailure)),
      window_(std::make_unique<Window>(WindowParams{windowTitle(), 430, 860, 380, 640, std::string(pageBackground)})),
      prefs_(std::make_shared<PrefsStore>(UserDefaults::standard(), CredentialStore::standard())),
      events_(std::make_shared<EventsBus>()),
      billing_(std::make_shared<BillingClient>(BillingClient::endpointFor(Endpoints::current().usageBaseUrl)))
{
    dispatch::assertMainThread();
    window_->center();
    // A poster stays for the program it was handed to, which never says when
    // it is done with it; a day later it goes.
    dispatch::background().async([] { files::removeStalePrivateTemporaries(posterPrefix, std::chrono::hours(24)); });
}

MainWindowController::~MainWindowController() = default;

BillingMeter& MainWindowController::ledger()
{
    if (!ledger_) ledger_ = std::make_shared<BillingMeter>(billing_, UserDefaults::standard());
    return *ledger_;
}

TtsEngine& MainWindowController::tts()
{
    if (!tts_) {
        ledger();
        tts_ = TtsEngine::create(events_, prefs_, ledger_);
    }
    return *tts_;
}

SttEngine& MainWindowController::stt()
{
    if (!stt_) {
        ledger();
        stt_ = SttEngine::create(events_, *prefs_, ledger_, MicrophonePermission::standard());
    }
    return *stt_;
}

LlmClient& MainWindowController::llm()
{
    if (!llm_) llm_ = std::make_shared<LlmClient>(events_, prefs_, Endpoints::current().chatBaseUrl);
    return *llm_;
}

VoicePack& MainWindowController::voicePack()
{
    if (!voicePack_) {
        std::weak_ptr<MainWindowController> weak = weak_from_this();
        voicePack_ = std::make_shared<VoicePack>(
            prefs_, paths::appSupportDir() / "models", Endpoints::current().voicePackUrl,
            [weak](VoicePack::State state, std::int64_t got, std::int64_t total, const std::string& err) {
                if (auto self = weak.lock())
                    self->bridge().voicePackChanged(std::string(VoicePack::rawName(state)), got, total, err);
            },
            lockFailure_);
    }
    return *voicePack_;
}

MacBridge& MainWindowController::bridge()
{
    if (!bridge_) {
        // The services come into being in this order: usage meter, speech front,
        // recognition front, chat client, voice pack, bridge.
        ledger();
        tts();
        stt();
        llm();
        voicePack();
        bridge_ = std::make_shared<MacBridge>(*prefs_, events_, tts_, llm_, stt_, ledger_, voicePack_, loadMockKey());
    }
    return *bridge_;
}

void MainWindowController::setupBridge()
{
    dispatch::assertMainThread();
    std::weak_ptr<MainWindowController> weak = weak_from_this();
    // Each request reaches the controller only while it exists.
    auto withSelf = [weak](auto action) {
        return [weak, action](auto&&... args) {
            if (auto self = weak.lock()) action(*self, args...);
        };
    };
    tts().onChanged = withSelf([](MainWindowController& self) { self.bridge().pushMirror(); });
    bridge().onExit = withSelf([](MainWindowController& self) { self.requestExit(); });
    bridge().onOpenURL = withSelf([](MainWindowController& self, const std::string& url) { self.openExternal(url); });
    bridge().onMicRequest = withSelf([](MainWindowController& self) { self.requestMicIfNeeded(); });
    bridge().onShareImage =
        withSelf([](MainWindowController& self, const std::string& dataURL) { self.shareImage(dataURL); });
    bridge().onSendMail = withSelf([](MainWindowController& self, const std::string& to, const std::string& subject,
                                      const std::string& body) { self.sendMail(to, subject, body); });
    // A closed window hides and everything keeps running, but nobody wants a
    // voice from a window they closed.
    window_->onHidden = withSelf([](MainWindowController& self) { self.tts().stop(); });
    // The menu changes the stored answer at any time; the page shows it as it is.
    MicrophonePermission::standard().observe(withSelf([](MainWindowController& self, MicrophoneAuthorization status) {
        if (!self.micQuestionUp_) self.emitMicAnswer(status == MicrophoneAuthorization::authorized);
    }));
}

void MainWindowController::setupWebView()
{
    dispatch::assertMainThread();
    webView_ = std::make_shared<WebView>(WebViewParams{
        .userScript = pageShimScript(bridge().initialStateJSON(), bridge().pageSecret()),
        // The shim, and with it the state and the operations, is for the application's own page only.
        .userScriptAllowList = {pageShimURLPattern},
        .messageHandlerName = MacBridge::handlerName,
        .inspectable = true,
        .backgroundColor = std::string(pageBackground),
    });
    std::weak_ptr<MainWindowController> weak = weak_from_this();
    webView_->onMessage = [weak](const nlohmann::json& body) {
        if (auto self = weak.lock()) self->bridge().didReceiveMessage(body);
    };
    webView_->onDidFinish = [weak] {
        if (auto self = weak.lock()) {
            self->bridge().pushMirror();
            self->webView_->focus();
        }
    };
    webView_->onScriptAlert = [](const std::string& message, std::function<void()> done) {
        runModalAlert({.messageText = "佩洛拉", .informativeText = message, .buttons = {"好"}});
        done();
    };
    webView_->onNewWindowRequest = [weak](const std::string& url) {
        if (auto self = weak.lock()) self->openExternal(url);
    };
    window_->setContent(*webView_);
    events_->attach(webView_);
    bridge().attach(webView_);
}

void MainWindowController::startServer()
{
    dispatch::assertMainThread();
    auto resources = paths::resourceDir();
    std::error_code error;
    if (!resources || !std::filesystem::exists(*resources / "www", error)) {
        showFatal("找不到内置前端资源 " + (paths::expectedResourceDir() / "www").string() + "/，请重新安装佩洛拉");
        return;
    }
    server_ = std::make_shared<LocalOriginServer>(*resources / "www");
    std::weak_ptr<MainWindowController> weak = weak_from_this();
    server_->onReady = [weak] {
        auto self = weak.lock();
        if (self && self->webView_) self->webView_->load(LocalOriginServer::startURL, std::chrono::seconds(60));
    };
    server_->onFailure = [weak](const LocalOriginServer::Failure& failure) {
        if (auto self = weak.lock()) self->showFatal(failure.portTaken ? failure.message + portTakenHint : failure.message);
    };
    // Runs on the origin's queue: it touches nothing of the controller there,
    // and the result reaches the bridge on the main queue.
    server_->onSignInRedirect = [weak, page = signInResultPage()](std::string_view query) {
        auto redirect = douyin::readRedirect(query);
        dispatch::mainAsync([weak, redirect] {
            if (auto self = weak.lock()) self->bridge().douyinCallback(redirect.code, redirect.state, redirect.error);
        });
        return douyin::resultPage(page, redirect);
    };
    server_->start();
}

void MainWindowController::showWindow()
{
    dispatch::assertMainThread();
    window_->show();
}

void MainWindowController::showFatal(const std::string& text)
{
    systemLog("PelloraMac: 启动失败：" + text);  // also for whoever started it from a terminal
    dispatch::mainAsync([text] {
        runModalAlert({.style = AlertParams::Style::critical, .messageText = "启动失败", .informativeText = text,
                       .buttons = {"好"}});
        Application::shared().terminate(EXIT_FAILURE);
    });
}

void MainWindowController::showAnotherInstanceRunning()
{
    showFatal(anotherInstanceText);
}

void MainWindowController::requestExit()
{
    int choice = runModalAlert({.messageText = "退出佩洛拉？", .informativeText = "未完成的练习不会保存。",
                                .buttons = {"退出", "取消"}});
    if (choice == 0) Application::shared().terminate();
}

void MainWindowController::openExternal(const std::string& url)
{
    auto parts = system::parseURL(url);
    if (!parts) return;
    // The page's links go to the browser or the mail program, nothing else:
    // any other scheme would let the page start whatever the desktop maps it
    // to (local files, custom protocols of other programs).
    bool webOrMail = std::ranges::any_of(std::array{"http", "https", "mailto"}, [&](std::string_view scheme) {
        return text::equalsIgnoringAsciiCase(parts->scheme, scheme);
    });
    if (!webOrMail) {
        systemLog("PelloraMac: 不打开 " + parts->scheme + " 链接");
        return;
    }
    if (!text::equalsIgnoringAsciiCase(parts->scheme, "mailto")) {
        system::openURL(url);
        return;
    }
    // A mail link reaches the mail program as one that the page could have
    // composed with "sendMail": its recipient, subject and text, nothing more.
    auto draft = url::mailDraft(url);
    auto mailto = draft ? mailtoURL(draft->to, draft->subject, draft->body) : std::nullopt;
    if (!mailto) {
        systemLog("PelloraMac: 不打开邮件链接：收件人地址无效");
        return;
    }
    system::openURL(*mailto);
}

// --- window services -------------------------------------------------------

void MainWindowController::requestMicIfNeeded()
{
    auto& permission = MicrophonePermission::standard();
    switch (permission.status()) {
    case MicrophoneAuthorization::authorized: emitMicAnswer(true); return;
    case MicrophoneAuthorization::denied: emitMicAnswer(false); return;
    case MicrophoneAuthorization::notDetermined: break;
    }
    // The answer to the question is reported once, here, not again as a change.
    micQuestionUp_ = true;
    std::weak_ptr<MainWindowController> weak = weak_from_this();
    permission.requestAccess(*window_, [weak](bool granted) {
        if (auto self = weak.lock()) {
            self->micQuestionUp_ = false;
            // A question closed without an answer stored nothing: the page
            // must not take it for a refusal, and asks again at the next hold.
            if (!granted && MicrophonePermission::standard().status() == MicrophoneAuthorization::notDetermined)
                self->events_->emit("mic_denied", "unanswered", "", "");
            else
                self->emitMicAnswer(granted);
        }
    });
}

void MainWindowController::emitMicAnswer(bool granted)
{
    events_->emit(granted ? "mic_granted" : "mic_denied", "", "", "");
}

void MainWindowController::shareImage(const std::string& dataURL)
{
    auto fail = [this](const char* message) { events_->emit("share_done", "0", message, ""); };
    auto comma = dataURL.find(',');
    if (!dataURL.starts_with("data:image/") || comma == std::string::npos) return fail("海报数据无效");
    std::string header = dataURL.substr(0, comma);
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    bool png = header.find("png") != std::string::npos;
    auto bytes = url::base64Decoded(std::string_view(dataURL).substr(comma + 1));
    if (!bytes) return fail("海报解码失败");
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string name = std::string(posterPrefix) + std::to_string(seconds.count()) + (png ? ".png" : ".jpg");
    auto file = files::writePrivateTemporary(name, *bytes);
    if (!file) return fail("海报写入失败");
    if (!window_) return;
    shareFile(*window_, file.value(), png ? "image/png" : "image/jpeg");
    events_->emit("share_done", "1", "", "");
}

std::optional<std::string> MainWindowController::mailtoURL(const std::string& to, const std::string& subject,
                                                           const std::string& body)
{
    // An address that could add recipients, attachments or header lines to
    // the link is no address; the page learns that no mail was composed.
    if (!url::isPlainMailAddress(to)) return std::nullopt;
    std::string text = "mailto:" + url::mailAddressEncoded(to) + "?to=" + url::queryValueEncoded(to) +
                       "&subject=" + url::queryValueEncoded(subject) + "&body=" + url::queryValueEncoded(body);
    if (!system::parseURL(text)) return std::nullopt;
    return text;
}

void MainWindowController::sendMail(const std::string& to, const std::string& subject, const std::string& body)
{
    auto mailto = mailtoURL(to, subject, body);
    if (!mailto) {
        events_->emit("mail_failed", "", "", "");
        return;
    }
    system::openURL(*mailto);
}

std::optional<std::string> MainWindowController::readResource(const std::string& name)
{
    auto resources = paths::resourceDir();
    if (!resources) return std::nullopt;
    auto contents = files::readAll(*resources / name);
    if (!contents) return std::nullopt;
    return std::move(contents).value();
}

std::string MainWindowController::loadMockKey()
{
    return text::trimWhitespaceAndNewlines(readResource("mock_key.txt").value_or(""));
}

std::string MainWindowController::signInResultPage()
{
    if (auto page = readResource(douyin::resultPageResource)) return *page;
    // A broken installation still finishes the sign-in; the browser gets the bare words.
    systemLog(std::string("PelloraMac: 找不到登录结果页 ") + douyin::resultPageResource);
    return "<!doctype html><meta charset=\"utf-8\"><title>{{title}} · 佩洛拉</title><h1>{{title}}</h1><p>{{message}}</p>";
}

}  // namespace pellora
