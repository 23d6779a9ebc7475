#pragma once
// What every end-to-end test of the real application needs: a private home, a
// resource folder with a reporting start page, a collector for its reports and
// the X display its windows appear on.

#include "bridge/DouyinSignIn.h"
#include "support/AppProcess.h"
#include "support/Poll.h"
#include "support/SoundServer.h"
#include "support/TestModels.h"
#include "support/ReportingPage.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/XDisplay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace pellora::test {

inline const std::string mainWindowTitle = "佩洛拉 v1.0.0";

// One server-sent line of a streamed chat reply carrying `piece`.
inline std::string streamedPiece(const std::string& piece)
{
    return "data: " +
           nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() + "\n\n";
}
// The microphone question's window.
inline const std::string micQuestion = "「佩洛拉」想使用麦克风";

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

    // The page's events after the one every launch starts with: the speech
    // front announcing its voices ("tts_ready", here the system voices).
    static std::vector<nlohmann::json> eventsAfterStart(const TestHttpServer& collector, std::size_t count)
    {
        auto events = waitForReports(collector, "event", count + 1);
        if (events.empty()) return events;
        EXPECT_EQ(events.front(), (nlohmann::json{"tts_ready", "1", "Linux 语音 · 4 个音色", ""}));
        events.erase(events.begin());
        return events;
    }
    std::vector<nlohmann::json> eventsAfterStart(std::size_t count) { return eventsAfterStart(collector, count); }

    // Recognition ready to hear: the tiny model (it hears "hello world" in
    // anything) in the user's models folder, and home/"speech.wav", a sound
    // for the microphone.
    void installRecognition()
    {
        std::filesystem::create_directories(home / ".local/share/Pellora/models");
        std::filesystem::copy_file(testModels().hello, home / ".local/share/Pellora/models/ggml-tiny.en.bin");
        writeSpeech();
    }
    // home/"speech.wav": 1.5 s of a loud tone, for the microphone.
    void writeSpeech()
    {
        std::vector<float> speech(24000);
        for (std::size_t i = 0; i < speech.size(); ++i)
            speech[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / 16000.0));
        writeWav(home / "speech.wav", speech, 16000);
    }

    TempDir home, resources;
    TestHttpServer collector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
    XDisplay display;
};

}  // namespace pellora::test
