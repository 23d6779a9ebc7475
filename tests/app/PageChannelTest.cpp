// The page channel of the real application: operations from the page, events
// and state patches back, preferences across launches, Douyin sign-in through
// the browser and the origin, and the exit confirmation.

#include "app/AppTest.h"

#include "support/Poll.h"
#include "support/RawClient.h"

#include <algorithm>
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
    return pollUntil([&] { return linesOf(file); }, [&](const auto& lines) { return lines.size() >= count; }, 15s);
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
    return count;
}

// The application's output once it holds `count` lines with `what`, or at the deadline.
std::string waitForOutput(const AppProcess& app, const std::string& what, std::size_t count)
{
    return pollUntil([&] { return app.output(); },
                     [&](const std::string& log) { return occurrences(log, what) >= count; }, 10s);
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
    // Without a key the chat operations answer at once; so do a start without
    // microphone permission and a share without a picture; speaking without
    // text and stopping answer "tts_done"; the voice pack reports its start's
    // failure and its refresh; the rest answer nothing.
    std::vector<Json> events, speech, voicePack;
    for (auto& event : eventsAfterStart(11)) {
        const auto name = event[0].get<std::string>();
        (name.starts_with("tts_") ? speech : name == "voicepack" ? voicePack : events).push_back(event);
    }
    EXPECT_EQ(speech, (std::vector<Json>{{"tts_done", "", "", ""}, {"tts_done", "stopped", "", ""}}));
    ASSERT_EQ(voicePack.size(), 2u) << app->output();
    std::vector<std::string> states;
    for (auto& event : voicePack) {
        auto info = Json::parse(event[1].get<std::string>());
        states.push_back(info["state"]);
        EXPECT_EQ(info["err"], "语音包地址无效：ftp://nowhere");
    }
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<std::string>{"error", "idle"}));  // the refresh keeps the error text
    ASSERT_EQ(events.size(), 7u) << app->output();
    auto test = std::find_if(events.begin(), events.end(), [](const Json& e) { return e[0] == "llm_test"; });
    ASSERT_NE(test, events.end());
    EXPECT_EQ(Json::parse((*test)[2].get<std::string>())["ok"], false);
    events.erase(test);  // the connection test answers from its own task
    EXPECT_EQ(events[0][2], "NO_KEY");  // chat
    EXPECT_EQ(events[1][2], "NO_KEY");  // chatOnce
    EXPECT_EQ(events[2], (Json{"stt_error", "", "NO_PERMISSION", ""}));
    EXPECT_EQ(events[3], (Json{"share_done", "0", "海报数据无效", ""}));
    EXPECT_EQ(events[4], (Json{"douyin_result", "", "-101", "授权地址不合法"}));
    EXPECT_EQ(events[5], (Json{"pay_result", "6001", "Linux 版暂不支持支付宝", ""}));
    std::string log = waitForOutput(*app, "未处理的桥方法", 2);
    EXPECT_NE(log.find("PelloraMac: 未处理的桥方法 Pay"), std::string::npos) << log;
    EXPECT_NE(log.find("PelloraMac: 未处理的桥方法 fly"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "未处理的桥方法"), 2u) << log;  // nothing else was unknown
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
        // The full patch after load, then "prefs" alone once each write has
        // ended: one patch answers every call made before it goes, so there
        // may be one for both, and the last holds both. The first of two holds
        // the voice, and the key too when it was set before that patch went.
        const Json both = {{"voice", "Ava"}, {"apiKey", "sk-very-secret"}};
        auto prefsOnly = pollUntil(
            [&] {
                std::vector<Json> found;
                for (auto& patch : reports(collector, "patch"))
                    if (patch.size() == 1 && patch.contains("prefs")) found.push_back(patch["prefs"]);
                return found;
            },
            [&](const std::vector<Json>& found) { return !found.empty() && found.back() == both; }, 15s);
        ASSERT_FALSE(prefsOnly.empty()) << app->output();
        EXPECT_EQ(prefsOnly.back(), both);
        EXPECT_LE(prefsOnly.size(), 2u);
        if (prefsOnly.size() == 2) {
            EXPECT_EQ(prefsOnly.front().value("voice", ""), "Ava") << prefsOnly.front();
        }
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

TEST_F(PageChannelTest, AFrameOfAnotherOriginInsideThePageCannotCallIn)
{
    // A page of another origin, framed by the application's own page, posts to
    // the handler directly: with no secret, with a guessed one, with a copy of
    // the shim's message shape. Then it tells the page, which calls in itself.
    TestHttpServer foreign{[](TestHttpServer::Exchange& exchange) {
        exchange.respond(200, R"(<!doctype html><meta charset="utf-8"><script>
            const pl = window.webkit.messageHandlers.pl;
            pl.postMessage({ op: "setPref", args: ["apiKey", "sk-stolen"] });
            pl.postMessage({ op: "exitApp", args: [] });
            pl.postMessage({ op: "setPref", args: ["apiKey", "sk-guessed"], secret: "" });
            let shim = "unreadable";
            try { shim = String(parent.__PL_MAC.call); } catch (e) {}
            parent.postMessage(shim, "*");
            </script>)", {{"Content-Type", "text/html; charset=utf-8"}});
    }};
    writeStartPage(R"(
        window.addEventListener("message", (message) => {
            report("frame", message.data);
            call("setPref", ["voice", "Ava"]);
        });
        const frame = document.createElement("iframe");
        frame.src = ")" + foreign.url("/frame.html") + R"(";
        document.body.append(frame);)");
    auto app = launch();

    auto frame = waitForReports(collector, "frame", 1);
    ASSERT_EQ(frame.size(), 1u) << app->output();
    EXPECT_EQ(frame[0], "unreadable");
    // Messages are handled in the order they were posted: once the page's own
    // call has come back as a patch, the frame's three were dealt with.
    auto prefsOnly = pollUntil(
        [&] {
            std::vector<Json> found;
            for (auto& patch : reports(collector, "patch"))
                if (patch.size() == 1 && patch.contains("prefs") && patch["prefs"].contains("voice"))
                    found.push_back(patch["prefs"]);
            return found;
        },
        [](const auto& found) { return !found.empty(); }, 15s);
    ASSERT_EQ(prefsOnly.size(), 1u) << app->output();
    EXPECT_EQ(prefsOnly[0], (Json{{"voice", "Ava"}}));
    for (auto& window : display.windowsOf(app->pid())) EXPECT_NE(window.title, "退出佩洛拉？");
    std::string log = waitForOutput(*app, "PelloraMac: 已丢弃非主框架的桥消息", 3);
    EXPECT_EQ(occurrences(log, "PelloraMac: 已丢弃非主框架的桥消息"), 3u) << log;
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
    EXPECT_EQ(eventsAfterStart(1), (std::vector<Json>{{"douyin_result", "C0DE-42", "", ""}})) << app->output();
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

TEST_F(PageChannelTest, OnlyWebAndMailLinksLeaveForTheDesktop)
{
    // The desktop here has a handler for each of these schemes.
    auto opened = recordOpenedURLs(home.path(), {"http", "https", "mailto", "ftp", "pellora-test", "javascript"});
    struct Case {
        const char* url;
        const char* refusedScheme;  // null: opened
        const char* opensAs = nullptr;  // null: as it is
    } cases[] = {
        {"https://example.com/a?b=1", nullptr},
        {"http://example.com/b", nullptr},
        {"mailto:learner@example.com?subject=hi", nullptr,
         "mailto:learner@example.com?to=learner@example.com&subject=hi&body="},  // mail links are composed anew
        {"HTTPS://example.com/capitals", nullptr},  // schemes ignore case
        {"file:///etc/passwd", "file"},
        {"ftp://example.com/file", "ftp"},
        {"pellora-test:anything", "pellora-test"},
        {"javascript:alert(1)", "javascript"},
        {"data:text/html,hello", "data"},
        {"not a url", nullptr},  // not a URL at all: nothing to open, nothing to say
    };
    Json urls = Json::array();
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        urls.push_back(c.url);
        if (!c.refusedScheme && std::string(c.url) != "not a url") expected.push_back(c.opensAs ? c.opensAs : c.url);
    }
    writeStartPage("for (const url of " + urls.dump() + ") call('openPayUrl', [url]);");
    auto app = launch();
    auto lines = waitForLines(opened, expected.size());
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << app->output();
    // Each refusal is one log line; the page asked for all of them before its
    // last allowed link could have been opened.
    std::vector<std::string> refusals;
    for (const auto& c : cases)
        if (c.refusedScheme) refusals.push_back(std::string("PelloraMac: 不打开 ") + c.refusedScheme + " 链接");
    const std::string log = pollUntil(
        [&] { return app->output(); },
        [&](const std::string& output) {
            return std::ranges::all_of(refusals, [&](const auto& line) { return output.find(line) != std::string::npos; });
        },
        10s);
    for (const auto& line : refusals) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("not a url"), std::string::npos) << log;
}

}  // namespace
}  // namespace pellora::test
