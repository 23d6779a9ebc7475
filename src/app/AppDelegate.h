#pragma once

#include "platform/Application.h"

#include <memory>

namespace pellora {

class MainWindowController;

class AppDelegate : public ApplicationDelegate {
public:
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    void applicationShouldHandleReopen(bool hasVisibleWindows) override;

private:
    void installMainMenu();

    // Set once when launching has finished, kept until the process ends.
    std::shared_ptr<MainWindowController> controller;
};

}  // namespace pellora
