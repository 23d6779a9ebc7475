// The bridge in a real web view: the page shim, messages from the page,
// operations, state patches and the Douyin sign-in.

#include "bridge/MacBridge.h"

#include "platform/CredentialStore.h"
#include "services/BillingClient.h"
#include "services/BillingMeter.h"
#include "services/TtsEngine.h"
#include "services/SttEngine.h"
#include "platform/MicrophonePermission.h"
#include "platform/Paths.h"
#include "services/VoicePack.h"
#include "platform/UserDefaults.h"
#include "platform/WebView.h"
#include "support/PageHarness.h"
#include "support/PrefsStore.h"
#include "support/TempDir.h"
#include "support/TestModels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Wires a real bridge to real services and a page. Members are built in the order they are
// declared and many take earlier ones, so a new member belongs below those it uses.
class MacBridgeTest : public ::testing::Test {
protected:
    // Separate from construction so that a test can set preferences, callbacks or even another
    // bridge first. The initial state and the secret are read here, so the page doesn't get later
    // changes from its embedded state.
    void open(const std::string& pageScript = "")
    {
        // Addresses are recorded instead of being opened in a browser.
        bridge->onOpenURL = [this](const std::string& url) { opened.push_back(url); };
        page = std::make_unique<PageHarness>(PageHarnessOptions{
            .initialStateJSON = bridge->initialStateJSON(),
            .pageSecret = bridge->pageSecret(),
            .pageScript = pageScript,
            .onMessage =
                [this](const Json& body) {
                    // Recorded before the bridge handles it, so messages the bridge drops are in
                    // the list too.
                    posted.push_back(body);
                    bridge->didReceiveMessage(body);
                },
            .events = events,
            .prepare = [this](const std::shared_ptr<WebView>& view) { bridge->attach(view); },
        });
    }

    // Calls an operation the way the page does and lets the main loop run.
    void call(const std::string& op, const Json& args = Json::array())
    {
        // Dumping the name as JSON gives a quoted and escaped script literal. The trailing ", 0"
        // makes the expression yield a plain number instead of whatever the call returns.
        page->evaluate("window.__PL_MAC.call(" + Json(op).dump() + ", " + args.dump() + "), 0");
        // The condition is never true, so the loop runs for the full 50 ms. That is a pause and
        // not proof of arrival; tests that need a patch or an event wait for it by name.
        page->runUntil([] { return false; }, 50ms);
    }

    // The page's own copy, which lags behind the bridge until the queued patches have run.
    Json state() { return page->evaluate("window.__PL_MAC.state"); }

    // Holds the preferences, credentials and models of one test, so tests don't see each other's
    // files there.
    TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    CredentialStore credentials{dir / "credentials.json", CredentialStore::Backend::file};
    // The speech front below gets a shared pointer to this member that owns nothing, so the store
    // has to outlive it.
    PrefsStore prefs{defaults, credentials};
    std::shared_ptr<EventsBus> events = std::make_shared<EventsBus>();
    // A loopback address, so a billing request does not leave the machine.
    std::shared_ptr<BillingClient> billing = std::make_shared<BillingClient>("http://127.0.0.1:9/asr");
    std::shared_ptr<BillingMeter> ledger = std::make_shared<BillingMeter>(billing, defaults);
    // The system voices speak; their events go to a channel of their own, so
    // the page here sees only what the bridge itself sends.
    std::shared_ptr<TtsEngine> tts = TtsEngine::create(std::make_shared<EventsBus>(), std::shared_ptr<PrefsStore>(std::shared_ptr<PrefsStore>(), &prefs),
                                                       ledger, [] { return nullptr; });
    MicrophonePermission microphone{defaults};
    // Shares the bridge's event channel, unlike the speech front, so a refused listening round
    // shows up in the page as an event.
    std::shared_ptr<SttEngine> stt = SttEngine::create(events, prefs, ledger, microphone);
    // Has no listener of its own: tests that need reports call the bridge's voicePackChanged
    // directly or go through its operations.
    std::shared_ptr<VoicePack> voicePack =
        std::make_shared<VoicePack>(dir / "models", [] { return std::string(); }, nullptr);
    std::shared_ptr<MacBridge> bridge =
        std::make_shared<MacBridge>(prefs, events, tts, nullptr, stt, ledger, voicePack, "mock-key");
    std::unique_ptr<PageHarness> page;
    std::vector<std::string> opened;
    std::vector<Json> posted;  // every message the page sent, as it arrived
};

// Arguments of the wrong kind never fail, they read as a default: "" for text, 1 for the number,
// false for the flag. Zero and negative numbers also give 1, so [-1] reads as 1.0 and [1.5] as
// 1.5.
TEST(MacBridgeArguments, ReadLeniently)
{
    struct Case {
        const char* args;
        const char* text0;
        const char* text1;
        float number;
        bool flag;
    } cases[] = {
        {R"([])", "", "", 1.0f, false},
        {R"(["a", "b"])", "a", "b", 1.0f, false},
        {R"([1.5])", "", "", 1.5f, false},
        {R"([0])", "", "", 1.0f, false},
        {R"([-1])", "", "", 1.0f, false},
        {R"(["2"])", "2", "", 1.0f, false},  // no conversion between kinds
        {R"([true])", "", "", 1.0f, true},
        {R"(["true"])", "true", "", 1.0f, false},
        {R"([null, "b"])", "", "b", 1.0f, false},
        {R"([{"a": 1}, 3])", "", "", 1.0f, false},
    };
    for (const auto& c : cases) {
        Json list = Json::parse(c.args);
        MacBridge::Arguments args(list);
        EXPECT_EQ(args.text(0), c.text0) << c.args;
        EXPECT_EQ(args.text(1), c.text1) << c.args;
        // An index past the end of the list reads as "" as well.
        EXPECT_EQ(args.text(7), "") << c.args;
        EXPECT_FLOAT_EQ(args.number(), c.number) << c.args;
        EXPECT_EQ(args.flag(), c.flag) << c.args;
    }
}

TEST_F(MacBridgeTest, InitialStateHasEveryKey)
{
    prefs.set("voice", "Ava");
    Json initial = Json::parse(bridge->initialStateJSON());
    std::vector<std::string> keys;
    for (auto& [key, value] : initial.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // The list is compared whole and in sorted order, so a new key in the state must be added here
    // in its alphabetical place.
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceInfo", "hasAlipay", "hasDouyinLogin", "hasWechat", "mockKey",
                                              "platform", "prefs", "sttAvailable", "sttDoubaoReady", "ttsEngine",
                                              "ttsOffline", "ttsReady", "ttsVoice", "ttsVoices", "voicePack"}));
    EXPECT_TRUE(initial["ttsVoices"].is_string());
    // The voices travel as a string that itself holds a JSON array, so a reader has to parse
    // twice.
    EXPECT_TRUE(Json::parse(initial["ttsVoices"].get<std::string>()).is_array());
    // Not the same as tts->offline(), which is false for this fixture's speech front in the test
    // of voicePackStart below.
    EXPECT_EQ(initial["ttsOffline"], true);
    EXPECT_EQ(initial["sttDoubaoReady"], true);
    EXPECT_EQ(initial["hasWechat"], false);
    EXPECT_EQ(initial["hasAlipay"], false);
    EXPECT_EQ(initial["hasDouyinLogin"], true);
    EXPECT_EQ(initial["platform"], "mac");
    EXPECT_EQ(initial["mockKey"], "mock-key");
    EXPECT_EQ(initial["prefs"], (Json{{"voice", "Ava"}}));
    // The pack's directory doesn't exist yet, so it starts idle with no progress and no error.
    EXPECT_EQ(initial["voicePack"], (Json{{"state", "idle"}, {"got", 0}, {"total", 0}, {"err", ""}}));
    EXPECT_TRUE(initial["deviceInfo"].get<std::string>().starts_with("Linux / "));
}

TEST_F(MacBridgeTest, ShimGivesThePageItsEntryPointsAtDocumentStart)
{
    // The page script copies what it finds as it runs, which shows that the shim and its state are
    // in place before the page's own code.
    open(R"(window.__sawAtStart = {
        isMac: window.__PL_MAC.isMac,
        className: document.documentElement.className,
        mockKey: window.__PL_MAC.state.mockKey,
    };)");
    EXPECT_EQ(page->evaluate("window.__sawAtStart"), (Json{{"isMac", true}, {"className", "is-mac"}, {"mockKey", "mock-key"}}));

    // Patches merge shallowly; null leaves a member alone, false and 0 are assigned; bad JSON changes nothing.
    page->evaluate(R"(window.__PL_macSet('{"ttsReady": null, "sttAvailable": 0, "hasDouyinLogin": false, "extra": {"a": 1}}'),
                      window.__PL_macSet('not json'), window.__PL_macSet(undefined), 0)");
    Json now = state();
    EXPECT_EQ(now["ttsReady"], true);  // as embedded: null changed nothing
    EXPECT_EQ(now["sttAvailable"], 0);
    EXPECT_EQ(now["hasDouyinLogin"], false);
    EXPECT_EQ(now["extra"], (Json{{"a", 1}}));

    // Every assignment of the event function announces readiness; reading gives the last one.
    posted.clear();
    // The list was emptied just before, which removes the announcement from loading the page. The
    // two assignments here must add exactly two more.
    EXPECT_EQ(page->evaluate("window.__PL_emit = function first() {}; window.__PL_emit = function second() {};"
                             "window.__PL_emit.name"),
              "second");
    // Missing arguments and null both have to arrive as an empty list.
    page->evaluate("window.__PL_MAC.call('vibrate'), window.__PL_MAC.call('vibrate', null), 0");
    // Two announcements and two vibrate calls. The comparison below also fixes their order and the
    // secret the shim adds to each.
    ASSERT_TRUE(page->runUntil([&] { return posted.size() == 4; }));
    const Json ready = {{"op", "pageReady"}, {"args", Json::array()}, {"secret", bridge->pageSecret()}};
    const Json vibrate = {{"op", "vibrate"}, {"args", Json::array()}, {"secret", bridge->pageSecret()}};
    EXPECT_EQ(posted, (std::vector<Json>{ready, ready, vibrate, vibrate}));
}

TEST_F(MacBridgeTest, EventsAndPatchesReachThePageAfterReadyAndAfterAReload)
{
    events->emit("early", "1", "", "");  // queued until the page assigns its event function
    open();
    EXPECT_EQ(page->waitForEvents(1), (std::vector<PageEvent>{{"early", "1", "", ""}}));

    page->reload();  // ready stays: later events go straight through
    // A reload embeds the first state again and loses the patches made since. The next setPref
    // repairs the preferences, because it sends the whole dictionary and not just the changed key.
    EXPECT_EQ(state()["prefs"], Json::object());  // the state embedded at set-up
    call("setPref", {"voice", "Ava"});
    EXPECT_TRUE(page->runUntil([&] { return state()["prefs"] == Json{{"voice", "Ava"}}; }));
    events->emit("late", "2", "", "");
    // The event from before the reload is not sent a second time.
    EXPECT_EQ(page->waitForEvents(1), (std::vector<PageEvent>{{"late", "2", "", ""}}));
}

TEST_F(MacBridgeTest, SetPrefStoresAndSendsTheWholeDictionary)
{
    open();
    call("setPref", {"voice", "Ava"});
    call("setPref", {"rate", 2});  // a number where text belongs reads as ""
    call("setPref", {"apiKey", "sk-123"});
    // The page gets the key along with the other preferences, while the stored dictionary checked
    // below leaves it out.
    EXPECT_TRUE(page->runUntil(
        [&] { return state()["prefs"] == Json{{"voice", "Ava"}, {"rate", ""}, {"apiKey", "sk-123"}}; }));
    EXPECT_EQ(prefs.raw("apiKey"), "sk-123");
    // The defaults can be read reliably only after the background write has finished.
    ASSERT_TRUE(prefs.waitForWrites(30s));  // stored in the background
    EXPECT_EQ(defaults.value("pellora.prefs"), (Json{{"voice", "Ava"}, {"rate", ""}}));  // the key rests elsewhere
}

TEST_F(MacBridgeTest, PayAnswersThatThisEditionHasNoAlipay)
{
    open();
    call("pay");
    // The request is answered with an event and not with silence, in line with hasAlipay being
    // false in the initial state.
    EXPECT_EQ(page->waitForEvents(1), (std::vector<PageEvent>{{"pay_result", "6001", "Linux 版暂不支持支付宝", ""}}));
}

TEST_F(MacBridgeTest, SpeechSettingsGoToTheSpeechFrontAndNotToThePreferences)
{
    open();
    struct Case {
        Json args;
        float value;
    } cases[] = {{{1.5}, 1.5f}, {{0}, 1.0f}, {{-1}, 1.0f}, {{"2"}, 1.0f}, {Json::array(), 1.0f}, {{0.5}, 0.5f}};
    // The order of the rows matters: after 1.5, the row with 0 must bring the value back to 1. An
    // unusable number is therefore a reset and not a request to ignore.
    for (const auto& c : cases) {
        call("setSpeechRate", c.args);
        EXPECT_FLOAT_EQ(tts->rate, c.value) << c.args;
        call("setTtsPitch", c.args);
        EXPECT_FLOAT_EQ(tts->pitch, c.value) << c.args;
    }
    call("setTtsVoice", {"n:2"});
    EXPECT_EQ(tts->voiceIndex(), 2);
    // Index 9 lies beyond the four voices counted at the end of this test, so the earlier choice
    // stays.
    call("setTtsVoice", {"n:9"});
    EXPECT_EQ(tts->voiceIndex(), 2);
    // Neither the rate, the pitch nor the voice may leave a trace in the preferences.
    EXPECT_EQ(prefs.snapshot(), PrefsStore::Dictionary{});

    // The full patch carries the speech front's state.
    bridge->pushMirror();
    // The patch arrives later, so the test waits for one of its members before reading the others.
    EXPECT_TRUE(page->runUntil([&] { return state()["ttsVoice"] == tts->currentVoiceName(); }));
    Json now = state();
    EXPECT_EQ(now["ttsReady"], true);
    EXPECT_EQ(now["ttsEngine"], tts->engineName());
    EXPECT_TRUE(now["ttsEngine"].get<std::string>().starts_with("Linux 语音 · ")) << now["ttsEngine"];
    EXPECT_EQ(Json::parse(now["ttsVoices"].get<std::string>()).size(), 4u);
}

TEST_F(MacBridgeTest, MalformedAndUnknownMessagesDoNothing)
{
    int exits = 0;
    bridge->onExit = [&] { ++exits; };
    open();
    // Capturing starts before the messages are posted, because the log lines are part of what is
    // checked.
    testing::internal::CaptureStderr();
    const std::string secret = "secret: " + Json(bridge->pageSecret()).dump() + ", ";
    // Covers bodies that are no object, a missing or non-text operation, unusable arguments, names
    // in the wrong letter case, and two known operations that do nothing and so must not be logged
    // as unhandled.
    for (const char* body : {"null", "42", "'exitApp'", "[\"exitApp\"]", "{op: 7}", "{args: []}", "{op: null}",
                             "{op: 'exitApp', args: {0: 1}}", "{op: 'exitApp', args: 'x'}", "{op: 'ExitApp'}",
                             "{op: 'noSuchThing'}", "{op: 'vibrate'}", "{op: 'warmAlipay'}"}) {
        std::string message = body;
        // Objects get the secret so that they are judged by their content: "{op: 7}" becomes an
        // object with the secret first and op: 7 after it. Bodies that are no object go as they
        // are.
        if (message.starts_with("{")) message.insert(1, secret);  // as the shim would send it
        page->evaluate("window.webkit.messageHandlers.pl.postMessage(" + message + "), 0");
    }
    page->runUntil([] { return false; }, 100ms);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exits, 2);  // the two with unusable "args" run with no arguments
    EXPECT_NE(log.find("PelloraMac: 未处理的桥方法 ExitApp"), std::string::npos) << log;
    EXPECT_NE(log.find("PelloraMac: 未处理的桥方法 noSuchThing"), std::string::npos) << log;
    EXPECT_EQ(log.find("vibrate"), std::string::npos) << log;
    EXPECT_EQ(log.find("warmAlipay"), std::string::npos) << log;
    EXPECT_EQ(log.find("已丢弃"), std::string::npos) << log;  // what is no message at all goes silently
}

TEST_F(MacBridgeTest, OnlyMessagesWithTheLaunchsSecretAreHandled)
{
    int exits = 0;
    bridge->onExit = [&] { ++exits; };
    open();
    // Dumped as JSON, the secret is a quoted script literal that can be placed straight into the
    // message.
    const std::string secret = Json(bridge->pageSecret()).dump();
    // The secret must match exactly and be text: wrapping it in a list, changing its case or
    // adding a space is enough for a refusal. The upper-case row relies on the secret containing a
    // lower-case letter.
    struct Case {
        std::string body;
        bool handled;
    } cases[] = {
        {"{op: 'exitApp', args: [], secret: " + secret + "}", true},
        {"{op: 'exitApp', args: []}", false},
        {"{op: 'exitApp', args: [], secret: ''}", false},
        {"{op: 'exitApp', args: [], secret: null}", false},
        {"{op: 'exitApp', args: [], secret: [" + secret + "]}", false},
        {"{op: 'exitApp', args: [], secret: " + secret + ".toUpperCase()}", false},
        {"{op: 'exitApp', args: [], secret: " + secret + " + ' '}", false},
    };
    for (const auto& c : cases) {
        // Capturing restarts for each row, so a log line from an earlier message can't count for
        // this one.
        testing::internal::CaptureStderr();
        page->evaluate("window.webkit.messageHandlers.pl.postMessage(" + c.body + "), 0");
        page->runUntil([] { return false; }, 50ms);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(exits, c.handled ? 1 : 0) << c.body;
        // The line about a dropped message must appear exactly when the message was not handled,
        // so a refusal is not silent.
        EXPECT_EQ(log.find("PelloraMac: 已丢弃非主框架的桥消息") != std::string::npos, !c.handled) << c.body << log;
        // Reset so that each row is judged on its own message.
        exits = 0;
    }

    // A secret of some length, and another one for the next launch.
    auto next = std::make_shared<MacBridge>(prefs, events, tts, nullptr, stt, ledger, voicePack, "");
    EXPECT_GE(bridge->pageSecret().size(), 32u);
    // Both bridges share the same services, so the secret has to come from the bridge itself and
    // not from anything passed in.
    EXPECT_NE(next->pageSecret(), bridge->pageSecret());
}

TEST_F(MacBridgeTest, WindowRequestsGoToTheController)
{
    std::vector<std::string> mail;
    bridge->onSendMail = [&](const std::string& to, const std::string& subject, const std::string& body) {
        mail = {to, subject, body};
    };
    open();
    call("sendMail", {"a@b.c"});
    // The subject and body the page left out reach the callback as empty text.
    EXPECT_EQ(mail, (std::vector<std::string>{"a@b.c", "", ""}));
    call("downloadApk", {"https://example.com/app.apk"});
    call("openPayUrl", {"https://pay.example.com/"});
    // Both operations end in the same callback that opens an address, in the order they were
    // called.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/app.apk", "https://pay.example.com/"}));
}

TEST_F(MacBridgeTest, DouyinSignInRoundTrip)
{
    auto now = std::chrono::steady_clock::time_point(1h);
    // The bridge reads the test's variable through this clock, so moving the variable forward lets
    // 300 s pass without waiting.
    bridge->clock = [&] { return now; };
    open();

    call("douyinLogin", {"http://open.douyin.com/connect?state=s1"});
    // A refused address opens nothing. Its failure is the first of the two events expected at the
    // end.
    EXPECT_TRUE(opened.empty());
    // The state is encoded here and decoded when it is stored: "s%2B1" becomes "s+1", which is
    // what the callback must bring back.
    const std::string url = "https://open.douyin.com/platform/oauth/connect?client_key=k&state=s%2B1";
    call("douyinLogin", {url});
    EXPECT_EQ(opened, (std::vector<std::string>{url}));  // exactly as the page gave it

    // Exactly at the limit, which still counts as in time.
    now += 300s;
    bridge->douyinCallback("CODE", "s+1", "");
    bridge->douyinCallback("CODE", "s+1", "");  // nothing pending any more: no event
    // The event carries the three parts of a result: code, error code and text.
    EXPECT_EQ(page->waitForEvents(2), (std::vector<PageEvent>{{"douyin_result", "", "-101", "授权地址不合法"},
                                                              {"douyin_result", "CODE", "", ""}}));
}

TEST_F(MacBridgeTest, VoicePackReportsAndTheReadyTransition)
{
    // As the window controller wires it: the rebuilt offline voice pushes the full state.
    int ready = 0;
    tts->onChanged = [&] {
        ++ready;
        bridge->pushMirror();
    };
    // Wraps the function that merges patches and counts those with "ttsReady", a member of the
    // full state that the patches for pack reports don't carry.
    open(R"(
        window.__fullPatches = 0;
        const merge = window.__PL_macSet;
        window.__PL_macSet = function (text) {
            if ("ttsReady" in JSON.parse(text)) window.__fullPatches++;
            return merge(text);
        };)");
    // Drops the patches that came with opening the page, so what follows is counted from zero.
    page->evaluate("window.__fullPatches = 0, 0");
    bridge->voicePackChanged("downloading", 10, 100, "");
    bridge->voicePackChanged("installing", 100, 100, "");
    // The step from installing to ready is what triggers the reaction: the speech front rebuilds,
    // its callback pushes the full state, and the count becomes 1.
    bridge->voicePackChanged("ready", 100, 100, "");
    bridge->voicePackChanged("ready", 100, 100, "");  // no arrival: already ready
    // All four reports reach the page as events, including the repeated one.
    auto got = page->waitForEvents(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(Json::parse(got[0].a), (Json{{"state", "downloading"}, {"got", 10}, {"total", 100}, {"err", ""}}));
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(page->runUntil([&] { return state()["voicePack"]["state"] == "ready"; }));
    // Gives a surplus patch time to arrive; otherwise a count of 1 could simply be too early.
    page->runUntil([] { return false; }, 200ms);
    EXPECT_EQ(page->evaluate("window.__fullPatches"), 1) << "the arrival pushes the full state once";
}

TEST_F(MacBridgeTest, VoicePackRefreshAlwaysReportsAndFindsAPackInstalledMeanwhile)
{
    int ready = 0;
    tts->onChanged = [&] { ++ready; };
    open();
    // Reports even though the state hasn't changed, so a page that asks gets an answer each time.
    call("voicePackRefresh");  // nothing installed
    // A complete model written straight into the pack's directory, as if it had been installed
    // without the bridge.
    dir.write("models/ggml-base.bin", wholeModelContainer());
    call("voicePackRefresh");  // idle to ready: the ready reaction
    call("voicePackRefresh");  // still ready: the report alone
    auto got = page->waitForEvents(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(Json::parse(got[0].a), (Json{{"state", "idle"}, {"got", 0}, {"total", 0}, {"err", ""}}));
    EXPECT_EQ(Json::parse(got[1].a)["state"], "ready");
    EXPECT_EQ(Json::parse(got[2].a)["state"], "ready");
    // Three reports but one reaction, which belongs to the change from idle to ready.
    EXPECT_EQ(ready, 1);
}

// The settings offer the pack while the offline voice is missing, also when a
// recognition model makes its state ready: that offer starts a download.
TEST_F(MacBridgeTest, VoicePackStartFetchesAReadyPackWhileTheOfflineVoiceIsMissing)
{
    // Must be written before the pack is created below, which is then expected to be ready from
    // the start.
    dir.write("models/ggml-base.bin", wholeModelContainer());
    std::vector<std::string> reports;
    // The unusable address makes a started download fail at once with an error report. That shows
    // the start was not skipped because of the ready state, and needs no network.
    auto ready = std::make_shared<VoicePack>(
        dir / "models", [] { return std::string("not an address"); },
        [&](VoicePack::State state, std::int64_t, std::int64_t, const std::string& err) {
            reports.push_back(std::string(VoicePack::rawName(state)) + " " + err);
        });
    ASSERT_EQ(ready->state(), VoicePack::State::ready);
    // Replaced before the page opens, so that the page gets the secret and state of this bridge.
    bridge = std::make_shared<MacBridge>(prefs, events, tts, nullptr, stt, ledger, ready, "");
    open();
    ASSERT_FALSE(tts->offline()) << "the system voices speak";
    call("voicePackStart");
    EXPECT_TRUE(page->runUntil([&] { return !reports.empty(); }));
    EXPECT_EQ(reports, std::vector<std::string>{"error 语音包地址无效：not an address"}) << "the start went ahead";
}

TEST_F(MacBridgeTest, AForeignPageGetsNoShimAndCannotCallIn)
{
    int exits = 0;
    bridge->onExit = [&] { ++exits; };
    open();
    page->view()->loadHTML("<title>elsewhere</title>", "http://127.0.0.1:9/index.html");
    // Loading takes a while. Without waiting for the new address, the checks below could still run
    // in the old page.
    ASSERT_TRUE(page->runUntil([&] { return page->view()->documentURL().starts_with("http://127.0.0.1:9/"); }));
    page->runUntil([] { return false; }, 200ms);
    EXPECT_EQ(page->evaluate("typeof window.__PL_MAC"), "undefined");
    // Posts past the absent shim, so the message carries no secret and must not reach the exit
    // callback.
    page->evaluate("window.webkit.messageHandlers.pl.postMessage({op: 'exitApp', args: []}), 0");
    page->runUntil([] { return false; }, 100ms);
    EXPECT_EQ(exits, 0);
}

// Each listening round's first event reads what recognition has at that
// moment: a model copied in by hand since the last full state is there, and
// one taken away is missing. (Without the microphone's leave, every round is
// refused at once, which is the round's first event too.)
TEST_F(MacBridgeTest, EachListeningRoundSeesWhetherRecognitionHasAModelNow)
{
    // Notes the page's sttAvailable at the very moment of the event, so the patch has to go out
    // ahead of it and not merely soon after.
    open(R"(
        window.__seen = [];
        const record = window.__PL_emit;
        window.__PL_emit = function (name, a, b, c) {
            if (name === "stt_error") window.__seen.push(window.__PL_MAC.state.sttAvailable);
            record(name, a, b, c);
        };)");
    const auto model = paths::appSupportDir() / "models/ggml-tiny.en.bin";
    std::filesystem::create_directories(model.parent_path());
    // Missing, present, missing again: this catches a value that is looked up once and kept, in
    // either direction. The last round also removes the file.
    for (bool present : {false, true, false}) {
        // The stream is a temporary that closes at the end of the statement, so the model is
        // completely written before the round starts.
        if (present) std::ofstream(model, std::ios::binary) << wholeModelContainer();
        else std::filesystem::remove(model);
        call("startListening", {"round"});
    }
    ASSERT_TRUE(page->runUntil([&] { return page->evaluate("window.__seen.length") == 3; }))
        << page->evaluate("window.__seen").dump();
    EXPECT_EQ(page->evaluate("window.__seen"), Json::parse("[false, true, false]"));
}

// State patches and events reach the page in the order they were made: at
// each "voicepack" event the page reads the state of that very report,
// whatever else is waiting to go into the page.
TEST_F(MacBridgeTest, EachVoicePackEventSeesTheStateOfItsOwnReport)
{
    // Records a pair for each report: the state named in the event and the state the page holds at
    // that moment.
    open(R"(
        window.__seen = [];
        const record = window.__PL_emit;
        window.__PL_emit = function (name, a, b, c) {
            if (name === "voicepack") window.__seen.push([JSON.parse(a).state, window.__PL_MAC.state.voicePack.state]);
            record(name, a, b, c);
        };)");
    struct Case {
        const char* name;
        std::function<void()> before;  // what is queued ahead of the reports
    } cases[] = {
        {"nothing else", [] {}},
        {"a backlog from the main thread",
         [&] {
             // Enough events to leave a long queue in front of the reports.
             for (int i = 0; i < 600; ++i) events->emit("llm_delta", "r", std::to_string(i), "");
         }},
        {"a backlog from another thread",
         [&] {
             // Joined before the reports are made, so the order stays defined: the whole backlog
             // first, then the three reports.
             std::thread([&] {
                 for (int i = 0; i < 600; ++i) events->emit("llm_delta", "r", std::to_string(i), "");
             }).join();
         }},
        {"patches ahead", [&] { bridge->pushMirror(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears both lists, so each case sees its own reports and its own marker.
        page->evaluate("window.__seen = [], window.__events = [], 0");
        c.before();
        bridge->voicePackChanged("downloading", 10, 100, "");
        bridge->voicePackChanged("installing", 100, 100, "");
        bridge->voicePackChanged("error", 100, 100, "校验失败");
        // Sent last. Once it is the newest event in the page, all three reports ahead of it have
        // arrived too.
        events->emit("marker", "", "", "");
        ASSERT_TRUE(page->runUntil([&] { return page->evaluate("window.__events.length > 0 && "
                                                              "window.__events[window.__events.length - 1][0] === 'marker'") == true; }));
        // Both halves of each pair must agree. If the patches overtook the events, the first pair
        // would read "downloading" and "error".
        EXPECT_EQ(page->evaluate("window.__seen"),
                  Json::parse(R"([["downloading", "downloading"], ["installing", "installing"], ["error", "error"]])"));
    }
}

}  // namespace
}  // namespace pellora::test
