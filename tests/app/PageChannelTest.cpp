// The page channel of the real application: operations from the page, events
// and state patches back, preferences across launches, Douyin sign-in through
// the browser and the origin, and the exit confirmation.

#include "app/AppTest.h"

#include "support/RawClient.h"

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using PageChannelTest = AppTest;

std::vector<std::string> linesOf(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> waitForLines(const std::filesystem::path& file, std::size_t count)
{
    for (int i = 0; i < 300 && linesOf(file).size() < count; ++i) std::this_thread::sleep_for(50ms);
    return linesOf(file);
}

TEST_F(PageChannelTest, EveryOperationIsDispatchedByNameAndUnknownOnesAreLogged)
{
    // Each known operation with arguments that keep it harmless here; then two unknown names.
    writeStartPage(R"(
        for (const op of ["pageChange", "chat", "chatOnce", "testConnection", "abort", "startListening",
                          "stopListening", "sttSetEngine", "sttSetDoubaoToken", "sttSetDebug", "sttPrepareDoubao",
                          "sttPlayLast", "sttStopPlay", "requestMic", "speak", "stopSpeaking", "setSpeechRate",
                          "setTtsPitch", "setTtsVoice", "setTtsEngine", "sendMail", "shareImage", "downloadApk",
                          "openPayUrl", "voicePackStart", "voicePackCancel", "voicePackRefresh", "vibrate",
                          "warmAlipay", "Pay", "fly"])
            call(op, []);
        call("douyinLogin", ["ftp://nowhere"]);
        call("pay");)");
    // A voice-pack address that fails at once keeps the download off the network.
    auto app = std::make_unique<AppProcess>(AppOptions{
        .home = home.path(), .resources = resources.path(), .environment = {{"PELLORA_VOICE_PACK_URL", "ftp://nowhere"}}});
    // Without a key the chat operations answer at once; the voice pack reports
    // its start's failure and its refresh; the rest here answer nothing.
    auto all = waitForReports(collector, "event", 7);
    std::vector<Json> events, voicePack;
    for (auto& event : all) (event[0] == "voicepack" ? voicePack : events).push_back(event);
    ASSERT_EQ(events.size(), 5u) << app->output();
    ASSERT_EQ(voicePack.size(), 2u) << app->output();
    std::vector<std::string> states;
    for (auto& event : voicePack) {
        auto info = Json::parse(event[1].get<std::string>());
        states.push_back(info["state"]);
        EXPECT_EQ(info["err"], "语音包地址无效：ftp://nowhere");
    }
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"error", "idle"}));  // the refresh keeps the error text
    EXPECT_EQ(events[0][2], "NO_KEY");  // chat
    EXPECT_EQ(events[1][2], "NO_KEY");  // chatOnce
    EXPECT_EQ(events[2][0], "llm_test");
    EXPECT_EQ(Json::parse(events[2][2].get<std::string>())["ok"], false);
    EXPECT_EQ(events[3], (Json{"douyin_result", "", "-101", "授权地址不合法"}));
    EXPECT_EQ(events[4], (Json{"pay_result", "6001", "Mac 版暂不支持支付宝", ""}));
    std::string log = app->output();
    EXPECT_NE(log.find("PelloraMac: 未处理的桥方法 Pay"), std::string::npos) << log;
    EXPECT_NE(log.find("PelloraMac: 未处理的桥方法 fly"), std::string::npos) << log;
    size_t unknown = 0;
    for (size_t at = 0; (at = log.find("未处理的桥方法", at)) != std::string::npos; ++at) ++unknown;
    EXPECT_EQ(unknown, 2u) << log;  // nothing else was unknown
}

TEST_F(PageChannelTest, PreferencesSurviveARestartWithTheKeyInTheCredentialStore)
{
    writeStartPage(R"(
        if (!window.__PL_MAC.state.prefs.voice) {
            call("setPref", ["voice", "Ava"]);
            call("setPref", ["apiKey", "sk-very-secret"]);
        })");
    auto bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus) << "runs in a private session with a keyring";
    {
        auto app = launch(bus);
        auto patches = waitForReports(collector, "patch", 3);  // the full patch after load, then one per setPref
        ASSERT_GE(patches.size(), 3u) << app->output();
        std::vector<Json> prefsOnly;
        for (auto& patch : patches)
            if (patch.size() == 1 && patch.contains("prefs")) prefsOnly.push_back(patch["prefs"]);
        EXPECT_EQ(prefsOnly, (std::vector<Json>{{{"voice", "Ava"}}, {{"voice", "Ava"}, {"apiKey", "sk-very-secret"}}}));
        app->signal(SIGTERM);
        ASSERT_EQ(app->waitExit(10s), 0);
    }
    // The key rests in the keyring: no file of the user's holds it.
    for (auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(readFile(entry.path()).find("sk-very-secret"), std::string::npos) << entry.path();
    }

    // The second page reports to a collector of its own: the sequence numbers
    // of two pages' reports cannot be ordered together.
    TestHttpServer secondCollector{[](TestHttpServer::Exchange& exchange) { exchange.respond(204); }};
    resources.write("www/index.html", reportingPage(secondCollector));
    auto again = launch(bus);
    auto loaded = waitForReports(secondCollector, "loaded", 1);
    ASSERT_EQ(loaded.size(), 1u) << again->output();
    EXPECT_EQ(loaded[0]["state"]["prefs"], (Json{{"voice", "Ava"}, {"apiKey", "sk-very-secret"}}));
}

TEST_F(PageChannelTest, DouyinSignInThroughTheBrowserAndTheOriginsCallback)
{
    auto opened = recordOpenedURLs(home.path());
    const std::string authorise =
        "https://open.douyin.com/platform/oauth/connect?client_key=k&state=st-1&redirect_uri=http%3A%2F%2Flocalhost%3A8443%2F__douyin";
    writeStartPage("call('douyinLogin', ['" + authorise + "']);");
    auto app = launch();
    ASSERT_EQ(waitForLines(opened, 1), std::vector<std::string>{authorise}) << app->output();

    // The browser comes back to the origin.
    auto reply = fetch(8443, "GET /__douyin?code=C0DE-42&state=st-1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << reply;
    EXPECT_NE(reply.find("<h1>授权完成</h1>"), std::string::npos) << reply;
    auto events = waitForReports(collector, "event", 1);
    EXPECT_EQ(events, (std::vector<Json>{{"douyin_result", "C0DE-42", "", ""}})) << app->output();
}

TEST_F(PageChannelTest, ExitAsksFirstAndQuitsOnlyWhenConfirmed)
{
    writeStartPage("call('exitApp'); setTimeout(() => call('exitApp'), 1000);");
    auto app = launch();
    auto dialog = display.waitForWindow(app->pid(), "退出佩洛拉？", 15s);
    ASSERT_TRUE(dialog) << app->output();
    display.typeKeys(*dialog, "Escape");  // dismissed: nothing happens
    EXPECT_FALSE(app->waitExit(500ms));

    dialog = display.waitForWindow(app->pid(), "退出佩洛拉？", 15s);
    ASSERT_TRUE(dialog) << app->output();
    display.typeKeys(*dialog, "Return");  // "退出", the first button
    EXPECT_EQ(app->waitExit(10s), 0);
}

TEST_F(PageChannelTest, LinksForANewWindowOpenInTheBrowser)
{
    auto opened = recordOpenedURLs(home.path());
    writeStartPage(R"(
        const link = document.createElement("a");
        link.href = "https://example.com/terms?x=1"; link.target = "_blank"; link.textContent = "terms";
        link.style = "position: fixed; inset: 0; display: block";
        document.body.append(link);
        call("openPayUrl", ["not a url"]);
        call("downloadApk", ["https://example.com/app.apk"]);
        report("ready", {});
        setInterval(() => report("here", location.href), 200);)");
    auto app = launch();
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window);
    ASSERT_EQ(waitForReports(collector, "ready", 1).size(), 1u);
    display.click(*window, window->width / 2, window->height / 2);  // the link covers the page
    auto lines = waitForLines(opened, 2);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"https://example.com/app.apk", "https://example.com/terms?x=1"}))
        << app->output();
    // The page stays where it was.
    size_t before = reports(collector, "here").size();
    auto after = waitForReports(collector, "here", before + 1);
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after.back(), "http://localhost:8443/index.html");
}

}  // namespace
}  // namespace pellora::test
