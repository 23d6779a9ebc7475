// What the page says where it could say something untrue: a reply that came
// without text, a connection test of a key that is not saved, and a voice
// pack of which only a part is on this machine. The shipped page in the real
// application, driven on the X display (tests/app/FrontEndHarness.h).
// Runs under tests/support/with-pulse.sh (speech output).

#include "app/FrontEndHarness.h"

#include "platform/CredentialStore.h"
#include "support/CredentialItem.h"
#include "support/ModelFolder.h"

#include <algorithm>
#include <csignal>

namespace pellora::test {
namespace {

const std::string noReply =
    "对话失败：对话服务没有发来任何回复。请检查网络连接；如果这个网络要先在网页上登录（如酒店、校园网），"
    "请先在浏览器里登录，再重新发送。";

// A hotel's or campus's network answers every address with its sign-in form.
const std::string loginPage = "<!doctype html><html><body><form action=\"/portal\">请登录 Wi-Fi</form></body></html>";

// A service that takes "sk-good" and "sk-new" for the connection test (a
// login page stands in its place for "sk-portal") and answers a chat as the
// learner's line asks: as the service would, or as what stands between the
// learner and it does.
void service(TestHttpServer::Exchange& exchange)
{
    auto body = Json::parse(exchange.request().body, nullptr, false);
    if (!body.value("stream", true)) {
        const std::string key = exchange.request().header("Authorization");
        if (key == "Bearer sk-portal")
            return exchange.respond(200, loginPage, {{"Content-Type", "text/html; charset=utf-8"}});
        if (key == "Bearer sk-good" || key == "Bearer sk-new")
            exchange.respond(200, R"({"model":"deepseek-chat","choices":[{"message":{"content":"OK"},"finish_reason":"stop"}]})");
        else
            exchange.respond(401, R"json({"error":{"message":"Authentication Fails (no such key)"}})json");
        return;
    }
    const std::string line = body.at("messages").back().at("content").get<std::string>();
    if (line == "login page") return exchange.respond(200, loginPage, {{"Content-Type", "text/html; charset=utf-8"}});
    exchange.head(200, {{"Content-Type", "text/event-stream"}});
    if (line == "done only") {
        exchange.send("data: [DONE]\n\n");
    } else if (line == "unreadable") {
        // Compressed without saying so, then a line of another shape.
        exchange.send(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\n", 18));
        exchange.send("data: {\"unexpected\": [1, 2, 3]}\n\n");
    } else {
        exchange.send(streamedPiece("Hello there!"));
        exchange.send("data: [DONE]\n\n");
    }
}

class FrontEndNoticesTest : public FrontEndTest {
protected:
    void storeKey()
    {
        CredentialStore store(home / ".config/Pellora/credentials.json", CredentialStore::Backend::file);
        ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-good").ok());
    }
    void startWith(TestHttpServer& chat) { start({{"PELLORA_CHAT_BASE_URL", chat.url("")}}); }
    void closeSettings()
    {
        display.typeKeys(*window, "Escape");
        expectHidden("settings");
    }
    fs::path modelsFolder() const { return home / ".local/share/Pellora/models"; }
};

// A reply that finished without a word is a failure like any other: said in
// words, with the line back in the box, and nothing added to the conversation.
TEST_F(FrontEndNoticesTest, AReplyWithoutTextIsAFailureAndTheLineGoesBack)
{
    storeKey();
    TestHttpServer chat(service);
    ASSERT_NO_FATAL_FAILURE(startWith(chat));
    // A connection test that went well, to be taken back by the first failure.
    openSettings();
    click("test-key");
    expectShows("key-result", "连接成功");
    closeSettings();

    for (const std::string line : {"login page", "done only", "unreadable"}) {
        SCOPED_TRACE(line);
        selectAllIn("input");
        display.typeText(*window, line + "\n");
        // Every failure here says the same, so the failure looked for is one
        // after the line went: before that, the last line's still shows.
        ASSERT_FALSE(waitForView([&](const Json& v) { return hasBubble(v, "me", line); }).is_null())
            << lastView()["bubbles"].dump() << "\n" << app->output();
        auto view = waitForView([&](const Json& v) {
            return showing(v, "notice") && v["elements"]["notice"]["text"] == noReply &&
                   v["elements"]["input"]["value"] == line && showing(v, "send");
        });
        const Json last = lastView();
        ASSERT_FALSE(view.is_null()) << last["bubbles"].dump() << "\n" << last["elements"]["notice"].dump() << "\n"
                                     << last["elements"]["input"].dump() << "\n" << app->output();
        EXPECT_TRUE(view["bubbles"].empty()) << view["bubbles"].dump();
    }
    openSettings();
    EXPECT_FALSE(waitForView([](const Json& v) { return !contains(v, "key-result", "连接成功"); }).is_null())
        << lastView()["elements"]["key-result"].dump();
    closeSettings();

    // The next line goes with only what was said: none of the failed lines.
    selectAllIn("input");
    display.typeText(*window, "hi\n");
    auto view = waitForView([](const Json& v) { return hasBubble(v, "bot", "Hello there!") && showing(v, "send"); });
    ASSERT_FALSE(view.is_null()) << app->output();
    EXPECT_FALSE(showing(view, "notice"));
    const auto requests = chat.requests();
    const auto messages = Json::parse(requests.back().body)["messages"];
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[1], (Json{{"role", "user"}, {"content", "hi"}}));
}

// The result of a connection test names the key it tried; a key typed and
// not saved says so, and goes with the panel: reopened, it shows what is saved.
TEST_F(FrontEndNoticesTest, TheConnectionTestSaysWhichKeyItTriedAndATypedKeyIsNotKept)
{
    storeKey();
    TestHttpServer chat(service);
    ASSERT_NO_FATAL_FAILURE(startWith(chat));
    struct Case {
        std::string typed;
        std::vector<std::string> shown;  // the time it took comes between them
        bool typedKeyGoes;               // the result speaks of a key that closing the panel drops
    };
    const std::vector<std::string> saved = {"已保存的密钥连接成功：模型 deepseek-chat，回复「OK」，用时 ", " 毫秒。"};
    for (const auto& test : {
             Case{"sk-new",
                  {"刚输入的密钥（还没有保存）连接成功：模型 deepseek-chat，回复「OK」，用时 ",
                   " 毫秒。点「保存」后，对话才会用这个密钥。"},
                  true},
             Case{"sk-bad",
                  {"刚输入的密钥（还没有保存）连接失败：密钥无效：请在设置里检查密钥，或换一个新的。"
                   "（HTTP_401：Authentication Fails (no such key)）"},
                  true},
             // The login page's 200 is no answer of the service: said as a chat through it says it.
             Case{"sk-portal",
                  {"刚输入的密钥（还没有保存）连接失败：对话服务没有发来任何回复。请检查网络连接；如果这个网络要先在网页上"
                   "登录（如酒店、校园网），请先在浏览器里登录，再重新测试。"},
                  true},
             Case{"", saved, false},
             Case{"sk-good", saved, false},  // the saved one, typed again
         }) {
        SCOPED_TRACE("typed: " + test.typed);
        openSettings();
        expectShows("key-state", "密钥已保存");
        display.typeText(*window, test.typed);
        click("test-key");
        auto says = [&](const Json& v) {
            return std::ranges::all_of(test.shown, [&](const std::string& part) { return contains(v, "key-result", part); });
        };
        EXPECT_FALSE(waitForView(says).is_null()) << lastView()["elements"]["key-result"].dump();
        closeSettings();

        openSettings();
        auto view = settledView("key-result");
        EXPECT_EQ(view["elements"]["api-key"]["value"], "") << "the field holds no key that is not saved";
        EXPECT_TRUE(contains(view, "key-state", "密钥已保存"));
        EXPECT_EQ(says(view), !test.typedKeyGoes) << view["elements"]["key-result"].dump();
        closeSettings();
    }
    // Only the saved key went to the store.
    CredentialStore store(home / ".config/Pellora/credentials.json", CredentialStore::Backend::file);
    EXPECT_EQ(credentialItem(store, "pellora.prefs", "apiKey"), "sk-good");
}

// With no key saved and none typed, the test says what is missing in words,
// not in the code it came back with.
TEST_F(FrontEndNoticesTest, AConnectionTestWithoutAnyKeySaysSoInWords)
{
    TestHttpServer chat(service);
    ASSERT_NO_FATAL_FAILURE(startWith(chat));
    openSettings();
    click("test-key");
    const std::string shown = "连接失败（缺少密钥）：请先填写 DeepSeek API Key";
    auto view = waitForView([&](const Json& v) { return showing(v, "key-result") && v["elements"]["key-result"]["text"] == shown; });
    EXPECT_FALSE(view.is_null()) << lastView()["elements"]["key-result"].dump() << "\n" << app->output();
    EXPECT_TRUE(chat.requests().empty()) << "nothing went to the service";
}

// The settings say which parts of the voice pack are here and which are
// missing; a part copied in by hand does not make the pack installed.
TEST_F(FrontEndNoticesTest, TheVoicePackSaysWhichOfItsPartsAreHere)
{
    struct Case {
        std::string name;
        bool recognition, voice;
        std::string shown;
        bool offered;
    };
    for (const auto& test : {
             Case{"a recognition model alone", true, false,
                  "已有英语语音识别模型，还缺少离线神经语音：下载语音包即可补上。", true},
             Case{"the offline voice alone", false, true,
                  "已有离线神经语音，还缺少英语语音识别模型：下载语音包即可补上。", true},
             Case{"both", true, true, "语音包已安装。", false},
         }) {
        SCOPED_TRACE(test.name);
        fs::remove_all(modelsFolder());
        fs::create_directories(modelsFolder());
        if (test.recognition) fs::copy_file(testModels().hello, modelsFolder() / "ggml-tiny.en.bin");
        if (test.voice) copyModelFolder(PELLORA_TINY_KITTEN_DIR, modelsFolder() / "tts/kitten");
        ASSERT_NO_FATAL_FAILURE(start());
        openSettings();
        expectShows("pack-status", test.shown);
        auto view = settledView("pack-status");
        EXPECT_EQ(view["elements"]["pack-status"]["text"], test.shown);
        EXPECT_EQ(showing(view, "pack-start"), test.offered);
        if (test.offered) {
            EXPECT_TRUE(contains(view, "pack-start", "下载语音包"));
        }
        app->signal(SIGTERM);
        ASSERT_EQ(app->waitExit(10s), 0) << app->output();
    }
}

}  // namespace
}  // namespace pellora::test
