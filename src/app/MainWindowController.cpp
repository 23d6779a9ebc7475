#include "app/MainWindowController.h"

#include "channel/EventsBus.h"
#include "bridge/MacBridge.h"
#include "channel/PageShim.h"
#include "net/LocalOriginServer.h"
#include "platform/CredentialStore.h"
#include "services/BillingClient.h"
#include "services/BillingMeter.h"
#include "services/LlmClient.h"
#include "support/Endpoints.h"
#include "platform/System.h"
#include "platform/UserDefaults.h"
#include "support/PrefsStore.h"
#include "platform/Alert.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"
#include "platform/WebView.h"
#include "platform/Window.h"
#include "support/Text.h"

#include <algorithm>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellora {

namespace {

std::string windowTitle()
{
    std::string version = paths::appVersion();
    return "佩洛拉 v" + (version.empty() ? std::string("?") : version);
}

}  // namespace

MainWindowController::MainWindowController()
    : window_(std::make_unique<Window>(WindowParams{windowTitle(), 430, 860, 380, 640})),
      prefs_(std::make_shared<PrefsStore>(UserDefaults::standard(), CredentialStore::standard())),
      events_(std::make_shared<EventsBus>()),
      billing_(std::make_shared<BillingClient>(BillingClient::endpointFor(Endpoints::current().usageBaseUrl)))
{
    dispatch::assertMainThread();
    window_->center();
}

MainWindowController::~MainWindowController() = default;

BillingMeter& MainWindowController::ledger()
{
    if (!ledger_) ledger_ = std::make_shared<BillingMeter>(billing_, UserDefaults::standard());
    return *ledger_;
}

LlmClient& MainWindowController::llm()
{
    if (!llm_) llm_ = std::make_shared<LlmClient>(events_, prefs_, Endpoints::current().chatBaseUrl);
    return *llm_;
}

MacBridge& MainWindowController::bridge()
{
    if (!bridge_) {
        // The services come into being in this order: usage meter, chat client, bridge.
        ledger();
        llm();
        bridge_ = std::make_shared<MacBridge>(*prefs_, events_, llm_, ledger_, loadMockKey());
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
    bridge().onExit = withSelf([](MainWindowController& self) { self.requestExit(); });
    bridge().onOpenURL = withSelf([](MainWindowController& self, const std::string& url) { self.openExternal(url); });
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
    server_->onFailure = [weak](const std::string& message) {
        if (auto self = weak.lock()) self->showFatal(message);
    };
    server_->onDouyinCallback = [weak](const std::string& code, const std::string& state, const std::string& err) {
        if (auto self = weak.lock()) self->bridge().douyinCallback(code, state, err);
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
    system::openURL(url);
}

std::string MainWindowController::loadMockKey()
{
    auto resources = paths::resourceDir();
    if (!resources) return {};
    std::ifstream file(*resources / "mock_key.txt", std::ios::binary);
    if (!file) return {};
    std::ostringstream contents;
    contents << file.rdbuf();
    return text::trimWhitespaceAndNewlines(contents.str());
}

}  // namespace pellora
