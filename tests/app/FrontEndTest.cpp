// The shipped front end in the real application, used as a learner uses it:
// keys typed and buttons clicked or held on the X display, and what the page
// then shows read back through a probe script added to a copy of the page.
// Runs under tests/support/with-pulse.sh (speech output and the microphone).

#include "app/FrontEndHarness.h"

#include "platform/CredentialStore.h"
#include "support/CredentialItem.h"
#include "support/FileServing.h"
#include "support/RawClient.h"
#include "support/SmallVolume.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace pellora::test {
namespace {

const std::string refusal = R"json({"error":{"message":"Authentication Fails (no such key)"}})json";

// One chat-completion exchange of the scripted service, chosen by the
// learner's last line.
void chatService(TestHttpServer::Exchange& exchange)
{
    auto body = Json::parse(exchange.request().body, nullptr, false);
    if (body.value("model", "") != "deepseek-flash") {  // the one model there is
        exchange.respond(400, R"({"error":{"message":"Model Not Exist"}})");
        return;
    }
    if (body.value("stream", true) == false) {  // the connection test
        if (exchange.request().header("Authorization") == "Bearer sk-good")
            exchange.respond(200, R"({"model":"deepseek-chat","choices":[{"message":{"content":"OK"},"finish_reason":"stop"}]})");
        else
            exchange.respond(401, refusal);
        return;
    }
    const std::string line = body["messages"].back().value("content", "");
    if (line == "fail") {
        exchange.respond(401, refusal);
        return;
    }
    exchange.head(200, {{"Content-Type", "text/event-stream"}});
    if (line == "slow") {
        exchange.send(streamedPiece("Once upon a time"));
        for (int i = 0; i < 100 && exchange.send(streamedPiece(".")); ++i) exchange.pause(200ms);
        return;
    }
    exchange.send(streamedPiece("Hello"));
    exchange.send(streamedPiece(" there!"));
    exchange.send("data: [DONE]\n\n");
}

TEST_F(FrontEndTest, TheKeyIsSavedUnseenAndTheConnectionTestSaysHowItWent)
{
    TestHttpServer service(chatService);
    start({{"PELLORA_CHAT_BASE_URL", service.url("")}});

    // Without a key a line cannot go: the page says why in its own words and
    // opens the settings at the key.
    display.typeText(*window, "hi\n");
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return showing(v, "notice") && contains(v, "notice", "还没有填写对话服务密钥") &&
                            showing(v, "settings") && focused(v, "api-key");
                 }).is_null())
        << app->output();
    EXPECT_FALSE(service.waitForRequests(1, 0ms));
    expectShows("key-state", "还没有保存密钥");

    // A key that the service refuses: tested as typed, before it is saved.
    display.typeText(*window, "sk-bad");
    click("test-key");
    expectShows("key-result", "连接失败：密钥无效：请在设置里检查密钥，或换一个新的。（HTTP_401：Authentication Fails (no such key)）");

    // The right one, saved with Enter: the page says so and shows it nowhere.
    selectAllIn("api-key");
    display.typeText(*window, "sk-good\n");
    expectShows("key-state", "密钥已保存");
    expectShows("key-result", "已保存");
    for (const auto& [id, element] : lastView()["elements"].items()) {
        EXPECT_EQ(element["text"].get<std::string>().find("sk-good"), std::string::npos) << id;
        EXPECT_EQ(element["value"].get<std::string>().find("sk-good"), std::string::npos) << id;
    }
    CredentialStore store(home / ".config/Pellora/credentials.json", CredentialStore::Backend::file);
    EXPECT_EQ(pollUntil([&] { return credentialItem(store, "pellora.prefs", "apiKey"); },
                        [](const auto& key) { return key == "sk-good"; }, 10s),
              "sk-good");

    // With the field empty the saved key is tested.
    click("test-key");
    expectShows("key-result", "连接成功：模型 deepseek-chat，回复「OK」");

    // Escape closes the panel and gives the focus back to the line that waits to go.
    // (The browser first puts it back where it was before the panel opened; the page has the last word.)
    display.typeKeys(*window, "Escape");
    expectHidden("settings");
    const Json view = settledView("open-settings");
    EXPECT_TRUE(focused(view, "input")) << view["focus"].dump();
    EXPECT_EQ(view["elements"]["input"]["value"], "hi");
}

// A key the store refuses (longer than any value it takes, pasted) is not
// shown as saved; the next, good key is.
TEST_F(FrontEndTest, AKeyTheStoreRefusesIsNotShownAsSaved)
{
    start();
    // 2^17 characters, made in the chat box by copying what it holds onto its
    // end, then cut and pasted into the key field. Each key is typed once the
    // one before has done its part: a copy or a paste of much text keeps the
    // page busy for a while.
    display.typeText(*window, "x");
    auto input = [this] { return lastView()["elements"]["input"]; };
    auto waitForInput = [&](const std::function<bool(const Json&)>& wanted, const std::string& what) {
        EXPECT_FALSE(waitForView([&](const Json& v) { return wanted(v["elements"]["input"]); }).is_null())
            << what << "; the chat box holds " << input()["value"].get<std::string>().size()
            << " characters, selected " << input()["selection"].dump();
        return !HasFailure();
    };
    for (std::size_t length = 2; length <= std::size_t{1} << 17; length *= 2) {
        const std::size_t half = length / 2;
        display.typeKeys(*window, "ctrl+a");
        ASSERT_TRUE(waitForInput([&](const Json& in) { return in["selection"] == Json::array({0, half}); },
                                 "ctrl+a never selected all " + std::to_string(half) + " characters"));
        const int copies = lastView()["copies"].get<int>();
        display.typeKeys(*window, "ctrl+c");
        ASSERT_FALSE(waitForView([&](const Json& v) { return v["copies"].get<int>() > copies; }).is_null())
            << "ctrl+c never copied";
        display.typeKeys(*window, "End");
        ASSERT_TRUE(waitForInput([&](const Json& in) { return in["selection"] == Json::array({half, half}); },
                                 "End never put the caret after " + std::to_string(half) + " characters"));
        display.typeKeys(*window, "ctrl+v");
        ASSERT_TRUE(waitForInput([&](const Json& in) { return in["value"].get<std::string>().size() == length; },
                                 "the chat box never held " + std::to_string(length) + " characters"));
    }
    display.typeKeys(*window, "ctrl+a");
    display.typeKeys(*window, "ctrl+x");
    click("open-settings");
    click("api-key");
    display.typeKeys(*window, "ctrl+v");
    ASSERT_FALSE(waitForView([](const Json& v) {
                     return v["elements"]["api-key"]["value"].get<std::string>().size() == std::size_t{1} << 17;
                 }).is_null());
    display.typeKeys(*window, "Return");
    expectShows("key-result", "没有保存：密钥太长，请检查后重新输入。");
    expectShows("key-state", "还没有保存密钥");

    display.typeText(*window, "sk-good\n");
    expectShows("key-result", "已保存");
    expectShows("key-state", "密钥已保存");
}

// With the configuration folder full, neither a key nor a speech setting is
// shown as saved: the settings say why beside each, and the key stays unsaved.
TEST_F(FrontEndTest, ASettingTheFullDiskDoesNotKeepIsNotShownAsSaved)
{
    const auto volume = smallVolume();
    if (!volume) {
        TempDir dir;
        expectPassesOnSmallVolume("FrontEndTest.ASettingTheFullDiskDoesNotKeepIsNotShownAsSaved", dir / "config", 256 << 10);
        return;
    }
    start({{"XDG_CONFIG_HOME", volume->string()}});
    openSettings();
    {
        std::ofstream filler(*volume / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    const std::string notSaved = "设置没有保存：磁盘已满，请清理出一些空间后再试。";
    display.typeText(*window, "sk-lost\n");
    expectShows("key-result", notSaved);
    expectShows("key-state", "还没有保存密钥");
    for (const auto& view : reports(collector, "view"))
        EXPECT_FALSE(contains(view, "key-result", "已保存。")) << "the key was shown as saved";

    click("rate");
    display.typeKeys(*window, "End");
    expectShows("speech-result", notSaved);
}

// The conversation, read aloud, stopped, and failing, with the key saved before.
TEST_F(FrontEndTest, RepliesStreamInCanBeReadAloudAndStoppedAndFailuresAreShown)
{
    {
        CredentialStore store(home / ".config/Pellora/credentials.json", CredentialStore::Backend::file);
        ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-good").ok());
    }
    TestHttpServer service(chatService);
    start({{"PELLORA_CHAT_BASE_URL", service.url("")}});

    display.typeText(*window, "hi\n");  // the input has the focus from the start
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return hasBubble(v, "me", "hi") && hasBubble(v, "bot", "Hello there!") && showing(v, "send");
                 }).is_null())
        << app->output();
    ASSERT_TRUE(service.waitForRequests(1));
    auto first = Json::parse(service.requests()[0].body)["messages"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["role"], "system");
    EXPECT_EQ(first[1], (Json{{"role", "user"}, {"content", "hi"}}));

    // Read aloud: the indicator shows while the voice speaks, then goes.
    clickInBubble("bot");
    expectShows("speaking", "正在朗读");
    expectHidden("speaking");

    // A slow reply, stopped part-way: what came stays, marked as stopped.
    click("input");
    display.typeText(*window, "slow\n");
    EXPECT_FALSE(waitForView([](const Json& v) { return showing(v, "stop") && hasBubble(v, "bot", "Once upon a time"); })
                     .is_null());
    click("stop");
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return showing(v, "send") && !showing(v, "stop") && hasBubble(v, "bot", "（已停止）");
                 }).is_null())
        << app->output();

    // A refused request is shown in words, with the service's own message.
    click("input");
    display.typeText(*window, "fail\n");
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return showing(v, "notice") &&
                            contains(v, "notice", "对话失败：密钥无效：请在设置里检查密钥，或换一个新的。（HTTP_401：Authentication Fails (no such key)）");
                 }).is_null())
        << app->output();

    // Each request carried the conversation so far.
    ASSERT_TRUE(service.waitForRequests(3));
    auto last = Json::parse(service.requests()[2].body)["messages"];
    ASSERT_EQ(last.size(), 6u) << last.dump();
    EXPECT_EQ(last[2], (Json{{"role", "assistant"}, {"content", "Hello there!"}}));
    EXPECT_EQ(last[3], (Json{{"role", "user"}, {"content", "slow"}}));
    EXPECT_EQ(last[4]["role"], "assistant");
    EXPECT_EQ(last[5], (Json{{"role", "user"}, {"content", "fail"}}));
}

// Hold to talk, with the pointer and with the keyboard: what the virtual
// microphone hears lands in the input box, unsent, for the learner to check.
enum class Hold { pointer, space };

class HoldToTalk : public FrontEndTest, public ::testing::WithParamInterface<Hold> {
protected:
    void press()
    {
        if (GetParam() == Hold::pointer) {
            auto [x, y] = centreOf("talk");
            display.pressButton(*window, x, y);
            return;
        }
        ASSERT_NO_FATAL_FAILURE(focusTalkButton());
        display.pressKey("space");
    }
    void release()
    {
        if (GetParam() == Hold::pointer) display.releaseButton();
        else display.releaseKey("space");
    }
};

TEST_P(HoldToTalk, PutsTheRecognisedTextIntoTheInput)
{
    installRecognition();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    start();
    press();
    expectShows("talk-status", "正在听……松开结束");
    ASSERT_NO_FATAL_FAILURE(speakIntoTheMicrophone());
    release();
    expectShows("input", "hello world", 60s);
    expectShows("talk-status", "识别完成");
    EXPECT_TRUE(lastView()["bubbles"].empty()) << "nothing was sent";
}

INSTANTIATE_TEST_SUITE_P(Ways, HoldToTalk, ::testing::Values(Hold::pointer, Hold::space),
                         [](const auto& param) { return param.param == Hold::pointer ? "pointer" : "space"; });

TEST_F(FrontEndTest, WithoutPermissionHoldToTalkSaysSoInWords)
{
    installRecognition();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "denied"})");
    start();
    auto [x, y] = centreOf("talk");
    display.pressButton(*window, x, y);
    expectShows("talk-status", "没有麦克风权限");
    display.releaseButton();
    openSettings();
    expectShows("mic-state", "没有允许使用麦克风");
}

// The voice pack from a slow local host: progress, a cancel, then a failure in words.
TEST_F(FrontEndTest, TheVoicePackShowsProgressCancelsAndShowsItsErrors)
{
    std::string archive(3 * 1024 * 1024, 'z');
    std::atomic<int> attempt = 0;
    TestHttpServer host([&](auto& exchange) {
        if (attempt++ == 0) serveFile(exchange, archive, {.chunk = 16384, .pause = 50ms});
        else serveFile(exchange, archive, {.status = 500});
    });
    start({{"PELLORA_VOICE_PACK_URL", host.url("/voice-pack.zip")}, {"TMPDIR", home.path().string()}});
    openSettings();
    expectShows("pack-status", "还缺少离线神经语音和英语语音识别模型");
    click("pack-start");
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return showing(v, "pack-progress") && contains(v, "pack-status", "MB / 3.0 MB") &&
                            !contains(v, "pack-status", "0.0 MB /");
                 }).is_null())
        << lastView()["elements"]["pack-status"].dump() << app->output();
    click("pack-cancel");
    expectShows("pack-status", "已取消下载");
    expectHidden("pack-progress");

    click("pack-start");
    expectShows("pack-status", "下载服务器暂时出了问题（服务器返回 500）");
    expectShows("pack-start", "重新下载");
}

// The reading rate and pitch the learner sets are kept for the next launch.
TEST_F(FrontEndTest, RateAndPitchSurviveARestart)
{
    start();
    openSettings();
    for (const auto& [id, end] : {std::pair{"rate", 1}, std::pair{"pitch", -1}}) {
        auto [x, y] = centreOf(id);  // then the far end of the slider
        display.click(*window, x + end * (lastView()["elements"][id]["width"].get<int>() / 2 - 6), y);
    }
    expectShows("rate-value", "1.6");
    expectShows("pitch-value", "0.5");
    auto shown = [](const Json& v) { return contains(v, "rate-value", "1.6") && contains(v, "pitch-value", "0.5"); };
    EXPECT_FALSE(waitForView(shown).is_null());
    // Quit once both have reached the stored preferences, not while they are on their way.
    const auto defaults = home / ".config/Pellora/defaults.json";
    auto stored = [&] {
        auto prefs = Json::parse(fs::exists(defaults) ? readFile(defaults) : "{}", nullptr, false);
        return prefs.is_object() && prefs.value("pellora.prefs", Json::object()) ==
                                        Json{{"rate", "1.6"}, {"pitch", "0.5"}};
    };
    ASSERT_TRUE(waitUntil(stored, 10s)) << readFile(defaults);
    app->signal(SIGTERM);
    ASSERT_EQ(app->waitExit(10s), 0) << app->output();

    start();
    openSettings();
    EXPECT_FALSE(waitForView(shown).is_null()) << lastView()["elements"]["rate-value"].dump();
}

// Sign-in with Douyin: the page opens the authorisation address in the
// browser, and what the browser brings back to the origin is shown in words.
TEST_F(FrontEndTest, DouyinSignInOpensTheBrowserAndShowsEachOutcome)
{
    // The vendor's client key, as a build would carry it.
    std::string config = readFile(resources / "www/config.js");
    const std::string emptyKey = R"(DOUYIN_CLIENT_KEY = "")";
    ASSERT_NE(config.find(emptyKey), std::string::npos);
    config.replace(config.find(emptyKey), emptyKey.size(), R"(DOUYIN_CLIENT_KEY = "aw-test-key")");
    resources.write("www/config.js", config);
    const auto opened = recordOpenedURLs(home.path(), {"https"});
    start();
    openSettings();

    struct Outcome {
        std::string callback;  // the query Douyin sends back, after the state
        std::string shown;
    };
    const std::string prefix =
        "https://open.douyin.com/platform/oauth/connect/?client_key=aw-test-key&response_type=code&scope=user_info"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8443%2F__douyin&state=";
    std::set<std::string> states;
    std::size_t count = 0;
    for (const auto& outcome : {Outcome{"&code=C0DE-42", "已登录抖音"},
                                Outcome{"&error=access_denied", "已取消抖音登录"},
                                Outcome{"&error_description=server+busy", "抖音授权未完成：server busy"}}) {
        click("douyin-login");
        expectShows("douyin-status", "请在浏览器里完成登录");
        std::vector<std::string> urls;
        for (int i = 0; i < 200 && urls.size() <= count; ++i) {
            std::this_thread::sleep_for(50ms);
            std::istringstream lines(readFile(opened));
            urls.clear();
            for (std::string line; std::getline(lines, line);) urls.push_back(line);
        }
        ASSERT_EQ(urls.size(), ++count) << app->output();
        ASSERT_TRUE(urls.back().starts_with(prefix)) << urls.back();
        const std::string state = urls.back().substr(prefix.size());
        EXPECT_FALSE(state.empty());
        states.insert(state);
        fetch(8443, "GET /__douyin?state=" + state + outcome.callback + " HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n");
        expectShows("douyin-status", outcome.shown);
    }
    EXPECT_EQ(states.size(), count) << "a fresh state for every sign-in";
}

// ---------------------------------------------------------------------------
// Talking with the partner as a learner does: the first steps, failures, the
// voice and the microphone taking turns.

const std::string longReply = [] {
    std::string reply;
    for (int i = 1; i <= 12; ++i)
        reply += "Sentence number " + std::to_string(i) +
                 " of a long answer that the partner reads aloud slowly and clearly.\n\n";
    return reply + "What do you think?";
}();

// The scripted service, with lines that make it fail as real services do, a
// reply long enough to fill the conversation and to be read aloud for a
// while, and one half in Chinese.
void learnerService(TestHttpServer::Exchange& exchange)
{
    auto body = Json::parse(exchange.request().body, nullptr, false);
    const std::string line = body["messages"].back().value("content", "");
    if (line == "400") return exchange.respond(400, R"({"error":{"message":"Invalid request"}})");
    if (line == "401") return exchange.respond(401, refusal);
    if (line == "402") return exchange.respond(402, R"({"error":{"message":"Insufficient Balance"}})");
    if (line == "429") return exchange.respond(429, R"({"error":{"message":"Rate Limit Reached"}})");
    if (line == "500") return exchange.respond(500, "Internal server error");
    if (line == "503") return exchange.respond(503, R"({"error":{"message":"Service Unavailable"}})");
    if (line == "offline") return;  // hangs up without a word
    if (line == "hang") return exchange.stall();  // never says anything
    if (line == "stall" || line == "long" || line.find("你好") != std::string::npos) {
        exchange.head(200, {{"Content-Type", "text/event-stream"}});
        if (line == "stall") {
            exchange.send(streamedPiece("Well"));
            return exchange.stall();
        }
        exchange.send(streamedPiece(line == "long" ? longReply : "你好 means hello."));
        exchange.send("data: [DONE]\n\n");
        return;
    }
    chatService(exchange);
}

class LearnerTest : public FrontEndTest {
protected:
    void startWithService(TestHttpServer& service) { start({{"PELLORA_CHAT_BASE_URL", service.url("")}}); }
    void saveKey()
    {
        CredentialStore store(home / ".config/Pellora/credentials.json", CredentialStore::Backend::file);
        ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-good").ok());
    }
    std::vector<std::string> spoken()
    {
        std::vector<std::string> texts;
        for (const auto& call : calls())
            if (call[0] == "speak") texts.push_back(call[1].get<std::string>());
        return texts;
    }
    static const Json* lastBubble(const Json& view, const std::string& kind)
    {
        const Json* found = nullptr;
        for (const auto& bubble : view["bubbles"])
            if (bubble["kind"].get<std::string>().find(kind) != std::string::npos) found = &bubble;
        return found;
    }
};

TEST_F(LearnerTest, TheFirstStepsSayThatAKeyIsNeededAndWhereItComesFrom)
{
    TestHttpServer service(learnerService);
    const auto opened = recordOpenedURLs(home.path(), {"https"});
    startWithService(service);
    expectShows("key-hint", "先要有对话服务的密钥");
    expectShows("key-hint", "DeepSeek 开放平台");

    click("add-key");
    EXPECT_FALSE(waitForView([](const Json& v) { return showing(v, "settings") && focused(v, "api-key"); }).is_null());
    expectShows("key-source", "DeepSeek 开放平台");
    click("key-platform");
    std::string urls;
    for (int i = 0; i < 200 && urls.empty(); ++i, std::this_thread::sleep_for(50ms)) urls = readFile(opened);
    EXPECT_EQ(urls, "https://platform.deepseek.com/api_keys\n") << app->output();

    // Once a key is saved the hint no longer asks for one.
    click("api-key");
    display.typeText(*window, "sk-good\n");
    expectShows("key-state", "密钥已保存");
    display.typeKeys(*window, "Escape");
    expectHidden("key-hint");
    EXPECT_TRUE(showing(lastView(), "hint"));
}

TEST_F(LearnerTest, TheConnectionTestChecksTheModelThatChatsUse)
{
    saveKey();
    home.write(".config/Pellora/defaults.json", R"({"pellora.prefs": {"model": "deepseek-chat"}})");
    TestHttpServer service(learnerService);
    startWithService(service);

    // A model chosen in an earlier version is forgotten, and none is offered.
    const auto defaults = home / ".config/Pellora/defaults.json";
    auto forgotten = [&] {
        auto stored = Json::parse(readFile(defaults), nullptr, false);
        return stored.is_object() && stored["pellora.prefs"].value("model", "?").empty();
    };
    for (int i = 0; i < 200 && !forgotten(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(forgotten()) << readFile(defaults);
    openSettings();
    EXPECT_FALSE(lastView()["elements"].contains("model"));

    click("test-key");
    expectShows("key-result", "连接成功");
    display.typeKeys(*window, "Escape");
    expectHidden("settings");
    click("input");
    display.typeText(*window, "hi\n");
    EXPECT_FALSE(waitForView([](const Json& v) { return hasBubble(v, "bot", "Hello there!"); }).is_null());
    ASSERT_TRUE(service.waitForRequests(2));
    const auto requests = service.requests();
    EXPECT_EQ(Json::parse(requests[0].body)["model"], "deepseek-flash");
    EXPECT_EQ(Json::parse(requests[1].body)["model"], "deepseek-flash");
}

// Each common failure is explained in Chinese before the service's own
// words, and the line that did not go is back in the box to send again. One
// failure shows at a time, the newest, above the input line: the
// conversation keeps only what was said, and the next line sent clears it.
TEST_F(LearnerTest, CommonFailuresAreExplainedOneAtATimeAndTheLineGoesBackIntoTheBox)
{
    saveKey();
    TestHttpServer service(learnerService);
    startWithService(service);
    struct Failure {
        std::string line, shown;
        std::chrono::seconds within = 20s;
    };
    for (const auto& failure : {
             Failure{"401", "对话失败：密钥无效：请在设置里检查密钥，或换一个新的。（HTTP_401：Authentication Fails (no such key)）"},
             Failure{"402", "对话失败：账户余额不足：请到 DeepSeek 开放平台充值后再试。（HTTP_402：Insufficient Balance）"},
             Failure{"429", "对话失败：请求太频繁：请稍等片刻再试。（HTTP_429：Rate Limit Reached）"},
             Failure{"500", "对话失败：对话服务暂时出了问题：请稍后再试。（HTTP_500：Internal server error）"},
             Failure{"503", "对话失败：对话服务暂时出了问题：请稍后再试。（HTTP_503：Service Unavailable）"},
             Failure{"offline", "对话失败：连不上对话服务：请检查网络连接后再试。（CONNECT：连接被拒绝或中断）"},
             Failure{"stall", "对话失败：连接超时：网络较慢或服务繁忙，请稍后再试。（TIMEOUT：连接 DeepSeek 超时（网络较慢或被限流））",
                     40s},
             // A rarer one is said in words too, its status kept for the learner to quote.
             Failure{"400", "对话失败（服务器返回 400）：Invalid request"},
         }) {
        selectAllIn("input");
        display.typeText(*window, failure.line + "\n");
        auto view = waitForView(
            [&](const Json& v) {
                return showing(v, "notice") && v["elements"]["notice"]["text"] == failure.shown &&
                       v["elements"]["input"]["value"] == failure.line;
            },
            failure.within);
        ASSERT_FALSE(view.is_null()) << failure.line << ": " << lastView()["elements"]["notice"].dump() << "\n"
                                     << lastView()["elements"]["input"].dump() << "\n" << app->output();
        EXPECT_TRUE(view["bubbles"].empty()) << failure.line << ": " << view["bubbles"].dump();
    }

    // The next line sent takes the failure away.
    selectAllIn("input");
    display.typeText(*window, "hi\n");
    auto view = waitForView([](const Json& v) { return hasBubble(v, "bot", "Hello there!") && showing(v, "send"); });
    ASSERT_FALSE(view.is_null()) << app->output();
    EXPECT_FALSE(showing(view, "notice")) << view["elements"]["notice"].dump();
    for (const auto& bubble : view["bubbles"]) EXPECT_EQ(bubble["kind"].get<std::string>().find("error"), std::string::npos);
}

// While the partner reads a long reply aloud, its end stays in view; a press
// on the talk button silences the voice before the microphone listens.
TEST_F(LearnerTest, TheVoiceKeepsTheReplyInViewAndGivesWayToTheMicrophone)
{
    saveKey();
    installRecognition();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    TestHttpServer service(learnerService);
    startWithService(service);
    display.typeText(*window, "long\n");
    auto view = waitForView([](const Json& v) {
        const Json* reply = lastBubble(v, "bot");
        return showing(v, "speaking") && reply && !(*reply)["button"].is_null();
    });
    ASSERT_FALSE(view.is_null()) << app->output();
    EXPECT_LE((*lastBubble(view, "bot"))["button"]["bottom"].get<int>(), view["elements"]["messages"]["bottom"].get<int>())
        << "the read-aloud button of the last reply is in view";

    auto [x, y] = centreOf("talk");
    display.pressButton(*window, x, y);
    EXPECT_FALSE(
        waitForView([](const Json& v) { return !showing(v, "speaking") && contains(v, "talk-status", "正在听"); }, 5s)
            .is_null())
        << "the voice stopped, long before the end of the reply; " << lastView()["elements"]["talk-status"].dump();
    display.releaseButton();
    std::vector<std::string> order;
    for (const auto& call : calls())
        if (call[0] == "stopSpeaking" || call[0] == "startListening") order.push_back(call[0]);
    EXPECT_EQ(order, (std::vector<std::string>{"stopSpeaking", "startListening"}));
}

// A press while the last words are still being recognised starts no round
// of its own, which would drop them: the button says it is busy.
TEST_F(LearnerTest, APressWhileRecognisingKeepsTheWordsAlreadySpoken)
{
    installRecognition();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    start();
    ASSERT_NO_FATAL_FAILURE(focusTalkButton());
    display.pressKey("space");
    expectShows("talk-status", "正在听……松开结束");
    ASSERT_NO_FATAL_FAILURE(speakIntoTheMicrophone());
    display.releaseKey("space");
    display.pressKey("space");  // at once, as an impatient learner does
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return v["elements"]["talk"]["busy"].get<bool>() && contains(v, "talk-status", "正在识别");
                 }).is_null());
    expectShows("input", "hello world", 60s);
    display.releaseKey("space");
    EXPECT_FALSE(waitForView([](const Json& v) { return !v["elements"]["talk"]["busy"].get<bool>(); }).is_null());
    EXPECT_EQ(std::ranges::count_if(calls(), [](const Json& call) { return call[0] == "startListening"; }), 1);
}

// 停止 before any reply text came: the line goes back into the box, as a
// failed one does, so that the conversation the partner receives next is the
// one on screen.
TEST_F(LearnerTest, ALineStoppedBeforeAnyReplyGoesBackIntoTheBox)
{
    saveKey();
    TestHttpServer service(learnerService);
    startWithService(service);
    display.typeText(*window, "hang\n");
    ASSERT_FALSE(waitForView([](const Json& v) { return showing(v, "stop") && hasBubble(v, "me", "hang"); }).is_null());
    click("stop");
    auto view = waitForView([](const Json& v) {
        return showing(v, "send") && v["elements"]["input"]["value"] == "hang" && v["bubbles"].empty();
    });
    ASSERT_FALSE(view.is_null()) << lastView()["bubbles"].dump() << "\n" << lastView()["elements"]["input"].dump();
    EXPECT_TRUE(focused(view, "input")) << view["focus"].dump();
    expectShows("notice", "已停止回复");

    selectAllIn("input");
    display.typeText(*window, "hello\n");
    ASSERT_FALSE(waitForView([](const Json& v) { return hasBubble(v, "bot", "Hello there!"); }).is_null())
        << app->output();
    view = lastView();
    ASSERT_EQ(view["bubbles"].size(), 2u) << view["bubbles"].dump();
    EXPECT_TRUE(hasBubble(view, "me", "hello"));
    const auto messages = Json::parse(service.requests().back().body)["messages"];
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[1], (Json{{"role", "user"}, {"content", "hello"}}));
}

// Replay is offered for lines with English in them, and the voice is never
// handed Chinese characters to spell out.
TEST_F(LearnerTest, OnlyEnglishIsReadAloud)
{
    saveKey();
    TestHttpServer service(learnerService);
    startWithService(service);
    display.typeText(*window, "你好\n");
    auto view = waitForView([](const Json& v) { return hasBubble(v, "bot", "你好 means hello.") && !showing(v, "stop"); });
    ASSERT_FALSE(view.is_null()) << app->output();
    EXPECT_TRUE((*lastBubble(view, "me"))["button"].is_null()) << "no replay for a line without English";
    EXPECT_FALSE((*lastBubble(view, "bot"))["button"].is_null());

    click("input");
    display.typeText(*window, "hi 你好\n");
    view = waitForView([](const Json& v) {
        const Json* mine = lastBubble(v, "me");
        return mine && (*mine)["text"] == "hi 你好" && !(*mine)["button"].is_null() && !showing(v, "stop");
    });
    ASSERT_FALSE(view.is_null()) << lastView()["bubbles"].dump();
    auto [x, y] = inWindow(view, (*lastBubble(view, "me"))["button"]);
    display.click(*window, x, y);
    for (int i = 0; i < 100 && spoken().size() < 3; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(spoken(), (std::vector<std::string>{"means hello.", "means hello.", "hi"}))
        << Json(calls()).dump() << "\n" << lastView()["bubbles"].dump();
}

// ---------------------------------------------------------------------------
// The microphone question: asked by the first hold, answered only on purpose.

// Space held on the talk button raises the question; the key's auto-repeat,
// still going when the question takes the keyboard, must not answer it.
TEST_F(LearnerTest, AHeldKeyDoesNotAnswerTheMicrophoneQuestion)
{
    installRecognition();
    start();
    ASSERT_NO_FATAL_FAILURE(focusTalkButton());
    display.pressKey("space");
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    expectShows("talk-status", askFirstText);
    // Held as long as a learner who waits to see what happens, well past the
    // keyboard's repeat delay (660 ms on the test display).
    std::this_thread::sleep_for(2s);
    display.releaseKey("space");
    ASSERT_TRUE(display.waitForWindow(app->pid(), micQuestion, 1s)) << "the question was answered by the held key";
    EXPECT_EQ(storedMicrophoneAnswer(), "");

    // A key pressed while the question is up answers it.
    display.typeKeys(*question, "Return");
    EXPECT_TRUE(display.waitUntilHidden(app->pid(), micQuestion, 15s));
    expectShows("talk-status", "已允许使用麦克风：请再按住按钮说话");
    EXPECT_EQ(storedMicrophoneAnswer(), "authorized");
    EXPECT_FALSE(contains(lastView(), "talk-status", "正在听"));

    // The next hold listens.
    holdTalkUntil("正在听……松开结束");
    display.releaseButton();
    EXPECT_EQ(callsOf("startListening"), 2) << "the hold that raised the question, then this one";
}

// The hold that raised the question is over at once: letting go before the
// answer and answering afterwards starts no round that nobody holds, and the
// next hold listens.
TEST_F(LearnerTest, AnAnswerAfterTheReleaseStartsNoRound)
{
    installRecognition();
    start();
    auto [x, y] = centreOf("talk");
    display.pressButton(*window, x, y);
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    expectShows("talk-status", askFirstText);
    display.releaseButton();
    display.typeKeys(*question, "Return");
    EXPECT_TRUE(display.waitUntilHidden(app->pid(), micQuestion, 15s));
    expectShows("talk-status", "已允许使用麦克风：请再按住按钮说话");
    // A round would have begun with the answer, in the same step as this status.
    EXPECT_TRUE(contains(settledView("talk-status"), "talk-status", "已允许使用麦克风"))
        << lastView()["elements"]["talk-status"].dump();
    EXPECT_EQ(callsOf("startListening"), 1) << Json(calls()).dump();
    EXPECT_FALSE(lastView()["elements"]["talk"]["busy"].get<bool>());

    display.pressButton(*window, x, y);
    expectShows("talk-status", "正在听……松开结束");
    display.releaseButton();
    EXPECT_EQ(callsOf("startListening"), 2) << Json(calls()).dump();
}

// ---------------------------------------------------------------------------
// What the page says holds only as long as it is true.

TEST_F(LearnerTest, StatusesGoWhenTheyStopBeingTrue)
{
    installRecognition();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    TestHttpServer service(learnerService);
    startWithService(service);

    // The missing key: said until a key is saved.
    display.typeText(*window, "hi\n");
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return contains(v, "notice", "还没有填写对话服务密钥") && focused(v, "api-key");
                 }).is_null())
        << app->output();
    display.typeText(*window, "sk-good\n");
    expectShows("key-state", "密钥已保存");
    expectHidden("notice");

    // A connection test that went well: said until a chat fails since.
    click("test-key");
    expectShows("key-result", "连接成功");
    display.typeKeys(*window, "Escape");
    expectHidden("settings");
    selectAllIn("input");
    display.typeText(*window, "402\n");
    expectShows("notice", "账户余额不足");
    openSettings();
    EXPECT_FALSE(waitForView([](const Json& v) { return !contains(v, "key-result", "连接成功"); }).is_null())
        << lastView()["elements"]["key-result"].dump();
    display.typeKeys(*window, "Escape");
    expectHidden("settings");

    // A refused key: said until another is saved.
    selectAllIn("input");
    display.typeText(*window, "401\n");
    expectShows("notice", "密钥无效");
    openSettings();
    display.typeText(*window, "sk-other\n");
    display.typeKeys(*window, "Escape");
    expectHidden("settings");
    expectHidden("notice");

    // Recognised words to check: said while they are in the box.
    selectAllIn("input");
    display.typeKeys(*window, "BackSpace");
    holdTalkUntil("正在听……松开结束");
    ASSERT_NO_FATAL_FAILURE(speakIntoTheMicrophone());
    display.releaseButton();
    expectShows("input", "hello world", 60s);
    expectShows("talk-status", "识别完成：请检查后发送");
    display.typeKeys(*window, "ctrl+a");
    display.typeKeys(*window, "BackSpace");
    EXPECT_FALSE(waitForView([](const Json& v) {
                     return v["elements"]["input"]["value"] == "" && v["elements"]["talk-status"]["text"] == "";
                 }).is_null())
        << lastView()["elements"]["talk-status"].dump();
}

// A tap, too short to hear anything, says to hold the button while speaking.
// Without a recognition model the learner hears so when pressing, not after
// a whole sentence; the round still runs, for a model copied in by hand.
// Neither failure shows the recogniser's code.
TEST_F(LearnerTest, ATapOrAHoldWithoutAModelSaysWhatToDoInWordsOnly)
{
    writeSpeech();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    start();
    // The status once it says `shown`: in words, without the recogniser's code.
    auto expectSaysOnly = [&](const std::string& shown) {
        auto view = waitForView([&](const Json& v) { return contains(v, "talk-status", shown); }, 60s);
        ASSERT_FALSE(view.is_null()) << lastView()["elements"]["talk-status"].dump() << "\n" << app->output();
        const auto text = view["elements"]["talk-status"]["text"].get<std::string>();
        EXPECT_EQ(text.find("NO_"), std::string::npos) << text;
    };
    click("talk");
    expectSaysOnly("按得太短，没有听到声音：请按住按钮说话，说完再松开。");

    holdTalkUntil("正在听……松开结束");
    const Json status = lastView()["elements"]["talk-status"];
    EXPECT_NE(status["text"].get<std::string>().find("语音模型未安装"), std::string::npos) << status.dump();
    ASSERT_NO_FATAL_FAILURE(speakIntoTheMicrophone());
    display.releaseButton();
    expectSaysOnly("请在设置里下载语音包，或把 ggml 模型文件（.bin）放到 ");
    EXPECT_EQ(callsOf("startListening"), 2);
}

// Closing the window while the partner speaks silences the voice.
TEST_F(LearnerTest, ClosingTheWindowStopsTheVoice)
{
    saveKey();
    TestHttpServer service(learnerService);
    startWithService(service);
    display.typeText(*window, "long\n");
    ASSERT_FALSE(waitForView([](const Json& v) { return showing(v, "speaking"); }).is_null()) << app->output();
    display.close(*window);
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainWindowTitle, 10s));
    // The reply takes the voice far longer than this to read.
    EXPECT_FALSE(waitForView([](const Json& v) { return !showing(v, "speaking"); }, 5s).is_null())
        << "the voice went on with the window closed";
}

// Closing the window while the learner holds the talk button ends the round
// as letting go does: what was said so far is recognised into the box.
TEST_F(LearnerTest, ClosingTheWindowEndsTheHold)
{
    installRecognition();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    start();
    holdTalkUntil("正在听……松开结束");
    ASSERT_NO_FATAL_FAILURE(speakIntoTheMicrophone());
    display.close(*window);
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainWindowTitle, 10s));
    // Well before the round would end by itself (30 s after the start).
    EXPECT_TRUE(waitUntil([&] { return callsOf("stopListening") == 1; }, 10s)) << Json(calls()).dump();
    expectShows("input", "hello world", 60s);
    expectShows("talk-status", "识别完成");
    display.releaseButton();
    EXPECT_FALSE(lastView()["elements"]["talk"]["busy"].get<bool>());
}

// Started from the build tree, the application finds its icon there: the
// About box shows it rather than a broken image.
TEST_F(FrontEndTest, TheAboutBoxShowsTheIconFromTheBuildTree)
{
    AppProcess fromBuild({.home = home.path()});
    auto main = display.waitForWindow(fromBuild.pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(main) << fromBuild.output();
    for (const char* key : {"F10", "Down", "Return"}) {  // 佩洛拉 → 关于佩洛拉
        display.typeKeys(*main, key);
        std::this_thread::sleep_for(300ms);  // for the menu to open
    }
    auto about = pollUntil(
        [&] {
            std::optional<XWindow> found;
            for (const auto& w : display.windowsOf(fromBuild.pid()))
                if (w.viewable && w.title != mainWindowTitle && w.title.find("佩洛拉") != std::string::npos) found = w;
            return found;
        },
        [](const auto& found) { return found.has_value(); }, 15s);
    ASSERT_TRUE(about) << fromBuild.output();
    // The icon is a blue speech bubble; nothing else in the box is that blue.
    std::size_t blue = 0;
    for (int attempt = 0; attempt < 50 && blue < 400; ++attempt) {
        std::this_thread::sleep_for(100ms);
        blue = 0;
        for (const auto& [colour, count] : display.colours(*about, 0, 0, about->width, about->height)) {
            const int r = colour >> 16, g = (colour >> 8) & 0xff, b = colour & 0xff;
            if (b > 150 && b > r + 80 && b > g + 20) blue += count;
        }
    }
    EXPECT_GE(blue, 400u) << "no icon in the About box";
}

}  // namespace
}  // namespace pellora::test
