#include "app/AppDelegate.h"

#include "app/MainWindowController.h"
#include "platform/Paths.h"
#include "platform/Window.h"
#include "platform/SystemLog.h"
#include "services/BillingMeter.h"
#include "support/PrefsStore.h"
#include "services/SttEngine.h"
#include "services/VoicePack.h"

#include <cerrno>

namespace pellora {

void AppDelegate::applicationDidFinishLaunching()
{
    if (!takeInstanceLock()) return;
    installMainMenu();
    controller = std::make_shared<MainWindowController>(lockFailure);
    controller->setupBridge();
    controller->stt().prepare();  // the model loads on recognition's own queue
    controller->setupWebView();
    controller->startServer();
    controller->showWindow();
    controller->window().makeKeyAndOrderFront();
    Application::shared().activate();
}

// One instance per data folder, decided before any service is built: a
// second one would sweep away, or write over, the first one's voice-pack
// download and installation. Without a session bus every start is a process
// of its own, so this is where a start that finds one running shows it
// instead (or says why it cannot) and ends, having touched nothing.
bool AppDelegate::takeInstanceLock()
{
    const auto lockFile = paths::appSupportDir() / "instance.lock";
    auto lock = InstanceLock::acquire(lockFile);
    if (lock) {
        instanceLock.emplace(std::move(lock).value());
        return true;
    }
    if (lock.error().code != EWOULDBLOCK) {
        // No lock to be had: another start may run unseen on the same folder.
        // Everything else goes on; the voice pack, whose files two instances
        // would delete under each other, leaves them alone and says why.
        systemLog("PelloraMac: " + lock.error().message);
        lockFailure = lock.error().message;
        return true;
    }
    if (InstanceLock::askHolderToShow(lockFile)) Application::shared().terminate();
    else MainWindowController::showAnotherInstanceRunning();
    return false;
}

// The quit sequence. Nothing runs before launching has finished.
void AppDelegate::applicationWillTerminate()
{
    if (!controller) return;
    // A download under way stops where it is and is continued by the next start.
    controller->voicePack().stopForQuit();
    // Preferences are written in the background; the last ones set must not
    // be lost (a keyring prompt may still wait for its answer).
    if (!controller->prefs().waitForWrites(std::chrono::seconds(10)))
        systemLog("PelloraMac: 偏好设置未能在退出前写完");
    // A bounded last upload: what is not settled in time stays stored for the next launch.
    controller->ledger().flushSynchronously(3.0);
    // Capture stops and the model goes, after any transcription in progress.
    controller->stt().shutdown();
}

void AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (!hasVisibleWindows && controller) controller->showWindow();
}

void AppDelegate::installMainMenu()
{
    using enum MenuAction;
    Application::shared().setMainMenu({
        {"佩洛拉",
         {{"关于佩洛拉", about, ""},
          {},
          {"允许使用麦克风", microphoneAccess, ""},
          {},
          {"隐藏佩洛拉", hide, "h"},
          {},
          {"退出佩洛拉", terminate, "q"}}},
        {"编辑",
         {{"撤销", undo, "z"},
          {"重做", redo, "Z"},
          {},
          {"剪切", cut, "x"},
          {"拷贝", copy, "c"},
          {"粘贴", paste, "v"},
          {"全选", selectAll, "a"}}},
    });
}

}  // namespace pellora
