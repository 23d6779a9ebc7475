#pragma once
// What every end-to-end test of the real application needs: a private home, a
// resource folder with a reporting start page, a collector for its reports and
// the X display its windows appear on.

#include "bridge/DouyinSignIn.h"
#include "support/AppProcess.h"
#include "support/ReportingPage.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/XDisplay.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace pellora::test {

inline const std::string mainWindowTitle = "佩洛拉 v1.0.0";

class AppTest : public ::testing::Test {
protected:
    AppTest()
    {
        // The application's own resources beside the test's start page.
        resources.write(douyin::resultPageResource,
                        readFile(std::filesystem::path(PELLORA_SOURCE_RESOURCES) / douyin::resultPageResource));
    }

    void writeStartPage(const std::string& script = "")
    {
        resources.write("www/index.html", reportingPage(collector, script));
    }

    std::unique_ptr<AppProcess> launch(std::optional<std::string> bus = std::nullopt,
                                       std::optional<std::filesystem::path> resourceFolder = std::nullopt)
    {
        return std::make_unique<AppProcess>(
            AppOptions{.home = home.path(), .resources = resourceFolder.value_or(resources.path()), .sessionBus = bus});
    }

    TempDir home, resources;
    TestHttpServer collector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
    XDisplay display;
};

}  // namespace pellora::test
