#pragma once

#include "platform/Application.h"
#include "platform/InstanceLock.h"

#include <memory>
#include <optional>
#include <string>

namespace pellora {

class MainWindowController;

class AppDelegate : public ApplicationDelegate {
public:
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    void applicationShouldHandleReopen(bool hasVisibleWindows) override;

private:
    void installMainMenu();
    bool takeInstanceLock();

    // Held from before the services are built until the process ends.
    std::optional<InstanceLock> instanceLock;
    // Why there is none, when none could be taken.
    std::optional<std::string> lockFailure;

    // Set once when launching has finished, kept until the process ends.
    std::shared_ptr<MainWindowController> controller;
};

}  // namespace pellora
