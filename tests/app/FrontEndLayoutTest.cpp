// The page's layout, keyboard and voice-pack panel in the real application at
// its smallest window: statuses that keep the controls in place, the
// microphone answer, every Tab stop, and what the voice pack offers and says.
// Runs under tests/support/with-pulse.sh (speech output and the microphone).

#include "app/FrontEndHarness.h"

#include "platform/CredentialStore.h"
#include "support/FileServing.h"
#include "support/ZipBuilder.h"

#include <algorithm>
#include <atomic>

namespace pellora::test {
namespace {

// A chat service that answers every line with one streamed reply.
void greetingService(TestHttpServer::Exchange& exchange)
{
    exchange.head(200, {{"Content-Type", "text/event-stream"}});
    exchange.send(streamedPiece("Hello there!"));
    exchange.send("data: [DONE]\n\n");
}

class FrontEndLayoutTest : public FrontEndTest {
protected:
    // The smallest window the application allows.
    static constexpr int smallestWidth = 380, smallestHeight = 640;

    void storeKey()
    {
        CredentialStore store(home / ".config/Pellora/credentials.json", CredentialStore::Backend::file);
        ASSERT_TRUE(store.write("pellora.prefs", "apiKey", "sk-good").ok());
    }
    void storeMicrophoneAnswer(const std::string& answer)
    {
        home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": ")" + answer + "\"}");
    }

    // Shrinks the window to its smallest, and takes its size once the page has
    // the smallest room the window gives it.
    void shrink()
    {
        display.resize(*window, smallestWidth, smallestHeight);
        ASSERT_FALSE(waitForView([](const Json& v) {
                         return v["innerWidth"].get<int>() == smallestWidth && v["innerHeight"].get<int>() == smallestHeight;
                     }).is_null())
            << "the page never had the smallest room: " << lastView()["innerWidth"] << "x" << lastView()["innerHeight"];
        for (const auto& now : display.windowsOf(app->pid()))
            if (now.id == window->id) *window = now;
    }

    // Holds the talk button until `shown` appears in the talk status, then lets go.
    void holdTalk(const std::string& shown)
    {
        auto [x, y] = centreOf("talk");
        display.pressButton(*window, x, y);
        expectShows("talk-status", shown);
        display.releaseButton();
    }

    // Tabs round the open panel until the focus is back on `homeId`, and checks
    // that every stop on the way is a control of the page that comes into
    // view, uncovered and outlined. Returns the stops by id or label.
    std::vector<std::string> tabRound(const std::string& homeId)
    {
        std::vector<std::string> stops;
        for (int step = 0; step < 30; ++step) {
            const Json before = lastView()["focus"];
            display.typeKeys(*window, "Tab");
            auto moved = waitForView([&](const Json& v) { return v["focus"]["order"] != before["order"]; }, 5s);
            if (moved.is_null()) {
                ADD_FAILURE() << "Tab moved the focus nowhere after " << ::testing::PrintToString(stops);
                break;
            }
            const Json focus = moved["focus"];
            const std::string name = focus.value("id", "").empty() ? focus.value("label", "") : focus.value("id", "");
            stops.push_back(name);
            if (!focus["page"].get<bool>() || focus["order"].get<int>() < 0) {
                ADD_FAILURE() << "a Tab stop outside the page's controls after " << ::testing::PrintToString(stops);
                continue;
            }
            auto shown = waitForView([&](const Json& v) {
                const Json& now = v["focus"];
                return now["order"] == focus["order"] && now.value("inView", false) && now.value("uncovered", false) &&
                       now.value("outlined", false);
            }, 3s);
            EXPECT_FALSE(shown.is_null()) << name << " is focused where it cannot be seen: " << lastView()["focus"].dump();
            if (focus.value("id", "") == homeId) break;
        }
        return stops;
    }
};

TEST_F(FrontEndLayoutTest, StatusesKeepTheControlsInPlaceFitTheSmallestWindowAndGoWithTheNextAction)
{
    storeKey();
    storeMicrophoneAnswer("denied");
    TestHttpServer service(greetingService);
    ASSERT_NO_FATAL_FAILURE(start({{"PELLORA_CHAT_BASE_URL", service.url("")}}));
    ASSERT_NO_FATAL_FAILURE(shrink());
    display.typeText(*window, "hi\n");
    ASSERT_FALSE(waitForView([](const Json& v) { return hasBubble(v, "bot", "Hello there!") && showing(v, "send"); })
                     .is_null())
        << app->output();
    const Json before = lastView()["elements"];

    // The longest status the talk button gives: two lines at this width.
    holdTalk("没有麦克风权限");
    auto view = lastView();
    const Json& status = view["elements"]["talk-status"];
    EXPECT_GT(status["bottom"].get<int>() - status["top"].get<int>(), 30) << "the status takes two lines";
    EXPECT_FALSE(status["overflows"].get<bool>()) << "the status is cut";
    EXPECT_GE(status["left"].get<int>(), 0);
    EXPECT_LE(status["right"].get<int>(), view["innerWidth"].get<int>());
    EXPECT_LE(status["bottom"].get<int>(), view["elements"]["composer"]["top"].get<int>()) << "the status lies over the composer";
    for (const char* control : {"talk", "input", "send", "composer"})
        EXPECT_EQ(view["elements"][control]["y"], before[control]["y"]) << control << " moved";
    // The conversation gave up the room, and its last line is still in view.
    const Json& reply = view["bubbles"].back();
    ASSERT_FALSE(reply["button"].is_null());
    EXPECT_LT(reply["button"]["y"].get<int>(), status["top"].get<int>()) << "the last reply went under the status";

    // The next action, a line sent, starts without the last one's status.
    click("input");
    display.typeText(*window, "again\n");
    EXPECT_FALSE(waitForView([](const Json& v) { return !contains(v, "talk-status", "没有麦克风权限"); }).is_null());
    EXPECT_TRUE(lastView()["elements"]["talk-status"]["text"].get<std::string>().empty());
}

TEST_F(FrontEndLayoutTest, TheSettingsShowOnlyTheMicrophoneAnswerHeardInThisRun)
{
    // Allowed in an earlier run (the menu item is ticked); this run has not asked yet.
    storeMicrophoneAnswer("authorized");
    ASSERT_NO_FATAL_FAILURE(start());
    openSettings();
    expectShows("mic-state", "第一次按住时会确认");
    expectShows("allow-mic", "允许使用麦克风");
    display.typeKeys(*window, "Escape");
    expectHidden("settings");

    // A hold asks, and the answer is what the settings show from then on.
    holdTalk("正在听");
    openSettings();
    expectShows("mic-state", "已允许使用麦克风");
    expectHidden("allow-mic");
    display.typeKeys(*window, "Escape");
    expectHidden("settings");

    // Unticked in the menu since: the settings ask again before they answer.
    toggleMicrophoneInMenu();
    const auto defaults = home / ".config/Pellora/defaults.json";
    for (int i = 0; i < 100 && readFile(defaults).find("denied") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(readFile(defaults).find("denied"), std::string::npos) << "the menu item was not unticked";
    openSettings();
    expectShows("mic-state", "没有允许使用麦克风");
}

TEST_F(FrontEndLayoutTest, EveryTabStopIsAControlInViewWithItsOutline)
{
    storeKey();
    TestHttpServer service(greetingService);
    ASSERT_NO_FATAL_FAILURE(start({{"PELLORA_CHAT_BASE_URL", service.url("")}}));
    ASSERT_NO_FATAL_FAILURE(shrink());
    display.typeText(*window, "hi\n");
    ASSERT_FALSE(waitForView([](const Json& v) { return hasBubble(v, "bot", "Hello there!") && showing(v, "send"); })
                     .is_null());
    // The reply is read aloud; its bar comes and goes before the round begins.
    waitForView([](const Json& v) { return showing(v, "speaking"); }, 10s);
    expectHidden("speaking");

    // The conversation: from the input round to it again, past both lines' speaker buttons.
    auto stops = tabRound("input");
    EXPECT_EQ(stops, (std::vector<std::string>{"send", "open-settings", "朗读这句", "朗读这句", "talk", "input"}));

    // The settings, their heading sticky over a panel taller than the window:
    // round from the key field to it again, the way back up included.
    openSettings();
    stops = tabRound("api-key");
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back(), "api-key");
    EXPECT_NE(std::find(stops.begin(), stops.end(), "douyin-login"), stops.end()) << "the round reached the last control";
    EXPECT_NE(std::find(stops.begin(), stops.end(), "close-settings"), stops.end()) << "and the heading's";
}

TEST_F(FrontEndLayoutTest, TheVoicePackIsOfferedWhilePartOfItIsMissingAndAModelCopiedInIsUsedAtOnce)
{
    storeMicrophoneAnswer("authorized");
    // A pack with a recognition model only, served slowly enough to watch.
    writeZip(home / "pack.zip", {{.name = "ggml-base.en.bin", .data = readFile(testModels().hello)}});
    const std::string pack = readFile(home / "pack.zip");
    TestHttpServer host([&](auto& exchange) { serveFile(exchange, pack, {.chunk = 256 * 1024, .pause = 100ms}); });
    ASSERT_NO_FATAL_FAILURE(start({{"PELLORA_VOICE_PACK_URL", host.url("/voice-pack.zip")}}));
    openSettings();
    expectShows("pack-status", "还缺少离线神经语音和英语语音识别模型");
    expectShows("pack-start", "下载语音包");
    display.typeKeys(*window, "Escape");
    expectHidden("settings");

    // A recognition model copied in by hand hears the very next hold, which
    // does not call it missing.
    installRecognition();
    auto [x, y] = centreOf("talk");
    display.pressButton(*window, x, y);
    auto listening = waitForView([](const Json& v) { return contains(v, "talk-status", "正在听"); });
    ASSERT_FALSE(listening.is_null()) << lastView()["elements"]["talk-status"].dump() << "\n" << app->output();
    EXPECT_EQ(listening["elements"]["talk-status"]["text"], "正在听……松开结束");
    ASSERT_NO_FATAL_FAILURE(speakIntoTheMicrophone());
    display.releaseButton();
    expectShows("input", "hello world", 60s);

    // The pack is still offered, for the voice that is still missing, and the offer works.
    openSettings();
    expectShows("pack-status", "已有英语语音识别模型，还缺少离线神经语音：下载语音包即可补上");
    EXPECT_FALSE(contains(lastView(), "pack-status", "缺少英语语音识别模型"));
    expectShows("pack-start", "下载语音包");
    click("pack-start");
    expectShows("pack-status", "正在下载");
    ASSERT_TRUE(host.waitForRequests(1)) << app->output();
    expectShows("pack-status", "已有英语语音识别模型，还缺少离线神经语音", 60s);
    EXPECT_EQ(host.requests().size(), 1u);
}

// A transfer cut off part-way, resumed, and the failures after it, each in plain words.
TEST_F(FrontEndLayoutTest, TheVoicePackSaysWhenItResumesAndWhatToDoAboutEachFailure)
{
    std::string archive(3 * 1024 * 1024, 'z');  // no zip: it fails to unpack
    std::atomic<int> attempt = 0;
    auto serve = [&](TestHttpServer::Exchange& exchange) {
        switch (attempt++) {
        case 0: serveFile(exchange, archive, {.dropAfter = archive.size() / 2, .chunk = 16384, .pause = 40ms}); break;
        case 1: serveFile(exchange, archive); break;
        default: serveFile(exchange, archive, {.status = 503});
        }
    };
    auto host = std::make_unique<TestHttpServer>(serve);
    const int port = host->port();
    ASSERT_NO_FATAL_FAILURE(start({{"PELLORA_VOICE_PACK_URL", host->url("/voice-pack.zip")}, {"TMPDIR", home.path().string()}}));
    openSettings();
    click("pack-start");
    expectShows("pack-status", "下载中断了（网络连接已中断）：请检查网络连接，然后点「继续下载」");
    expectShows("pack-start", "继续下载");

    // Reopened, the panel still knows that a start resumes.
    display.typeKeys(*window, "Escape");
    expectHidden("settings");
    openSettings();
    expectShows("pack-start", "继续下载");

    // The host is down: the resume gets no answer, and what was saved stays for the next start.
    host.reset();
    click("pack-start");
    expectShows("pack-status", "下载中断了（无法连接服务器）：请检查网络连接，然后点「继续下载」");
    expectShows("pack-start", "继续下载");
    host = std::make_unique<TestHttpServer>(serve, TestHttpServer::Options{.port = port});

    click("pack-start");
    expectShows("pack-status", "下载的语音包已损坏，无法解压：请点「重新下载」");
    expectShows("pack-start", "重新下载");
    ASSERT_TRUE(host->waitForRequests(1));
    EXPECT_EQ(rangeStart(host->requests()[0]), archive.size() / 2) << "the transfer resumed where the first broke off";

    click("pack-start");
    expectShows("pack-status", "下载服务器暂时出了问题（服务器返回 503）：请稍后点「重新下载」");
    expectShows("pack-start", "重新下载");
}

// With no lock to be had on the data folder (a file stands in its place),
// another start may be using it: the voice pack stays off it, and the
// settings say why instead of offering a download that cannot work.
TEST_F(FrontEndLayoutTest, WithoutALockOnTheDataFolderTheVoicePackSaysWhyItIsOff)
{
    home.write(".local/share/Pellora", "a file where the data folder goes");
    ASSERT_NO_FATAL_FAILURE(start());
    openSettings();
    expectShows("pack-status", "语音包已停用：无法锁定数据文件夹");
    expectHidden("pack-start");
}

// After a no, the settings offer no button that cannot change the answer:
// they say where it is changed, and follow the menu when it is changed there.
TEST_F(FrontEndLayoutTest, AfterANoTheSettingsSayWhereToChangeItAndFollowTheMenu)
{
    ASSERT_NO_FATAL_FAILURE(start());
    openSettings();
    click("allow-mic");
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    for (const char* key : {"shift+Tab", "Return"}) display.typeKeys(*question, key);  // 不允许
    expectShows("mic-state", "没有允许使用麦克风：可在菜单「佩洛拉」里勾选「允许使用麦克风」");
    expectHidden("allow-mic");

    // Ticked in the menu while the settings are open.
    toggleMicrophoneInMenu();
    expectShows("mic-state", "已允许使用麦克风");
    expectHidden("allow-mic");
}

// Scrolled down to the voice pack, the learner starts, cancels, loses the
// connection and resumes: the button to press next is where the last one
// was, and the progress shows beside it, all in view. In the window as it
// opens and at its smallest.
class VoicePackPlace : public FrontEndLayoutTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VoicePackPlace, TheControlsStayInPlaceAndInViewThroughEveryState)
{
    std::string archive(3 * 1024 * 1024, 'z');
    std::atomic<int> attempt = 0;
    TestHttpServer host([&](auto& exchange) {
        if (attempt++ == 1) serveFile(exchange, archive, {.dropAfter = archive.size() / 4, .chunk = 16384, .pause = 40ms});
        else serveFile(exchange, archive, {.chunk = 16384, .pause = 50ms});
    });
    ASSERT_NO_FATAL_FAILURE(start({{"PELLORA_VOICE_PACK_URL", host.url("/voice-pack.zip")}, {"TMPDIR", home.path().string()}}));
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(shrink());
    }
    openSettings();
    expectShows("pack-start", "下载语音包");
    // Scrolled just far enough to see all of it.
    auto [x, y] = centreOf("pack-start");
    for (int notch = 0; notch < 10; ++notch) {
        const Json view = settledView("pack-start");
        if (view["elements"]["pack-start"]["bottom"].get<int>() <= view["innerHeight"].get<int>()) break;
        display.scroll(*window, x, y, 1);
    }
    const int place = settledView("pack-start")["elements"]["pack-start"]["y"].get<int>();

    // The control shown in the state `shown` is in the first one's place, has
    // the focus, and it and what the state shows with it are in view.
    auto expectInPlace = [&](const std::string& id, const std::string& shown, bool progress) {
        SCOPED_TRACE(shown);
        expectShows("pack-status", shown);
        auto view = settledView(id);
        const Json& elements = view["elements"];
        EXPECT_TRUE(showing(view, id));
        EXPECT_TRUE(focused(view, id)) << "the focus stays where the learner pressed";
        EXPECT_EQ(elements[id]["y"].get<int>(), place) << id << " moved";
        const int top = elements["settings-title"]["bottom"].get<int>(), bottom = view["innerHeight"].get<int>();
        for (const std::string& part : progress ? std::vector<std::string>{id, "pack-progress", "pack-status"}
                                                : std::vector<std::string>{id, "pack-status"}) {
            EXPECT_TRUE(showing(view, part)) << part;
            EXPECT_GE(elements[part]["top"].get<int>(), top) << part << " is under the heading";
            EXPECT_LE(elements[part]["bottom"].get<int>(), bottom) << part << " is below the window";
        }
    };
    click("pack-start");
    expectInPlace("pack-cancel", "正在下载", true);
    click("pack-cancel");
    expectInPlace("pack-start", "已取消下载", false);
    click("pack-start");
    expectInPlace("pack-start", "下载中断了", false);
    expectShows("pack-start", "继续下载");
    click("pack-start");
    expectInPlace("pack-cancel", "正在下载", true);
    click("pack-cancel");
    expectInPlace("pack-start", "已取消下载", false);
}

INSTANTIATE_TEST_SUITE_P(Windows, VoicePackPlace, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "smallest" : "asOpened"; });

}  // namespace
}  // namespace pellora::test
