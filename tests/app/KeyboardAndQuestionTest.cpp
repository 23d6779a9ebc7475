// The talk button from the keyboard, and the microphone question while the
// menu and the window change around it, in the shipped page of the real
// application with real keys and clicks on the X display.
// Runs under tests/support/with-pulse.sh (the microphone).

#include "app/FrontEndHarness.h"

namespace pellora::test {
namespace {

const std::string allowedText = "已允许使用麦克风：请再按住按钮说话";
const std::string refusedText = "没有麦克风权限：请在菜单「佩洛拉」里勾选「允许使用麦克风」";

// Where the key whose hold raised the question comes up: in the question,
// which has taken the keyboard, or in the window, before the question took it.
enum class ReleasedIn { question, window };
void PrintTo(ReleasedIn place, std::ostream* out)
{
    *out << (place == ReleasedIn::question ? "released in the question" : "released in the window");
}

class TalkKeyTest : public FrontEndTest,
                    public ::testing::WithParamInterface<std::tuple<std::string, ReleasedIn>> {};

// The key whose hold raised the question is released, and the question is
// answered from the keyboard: the next hold of that key listens.
TEST_P(TalkKeyTest, AfterTheQuestionIsAnsweredTheNextHoldOfTheKeyListens)
{
    const auto& [key, releasedIn] = GetParam();
    installRecognition();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(focusTalkButton());
    display.pressKey(key);
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    expectShows("talk-status", askFirstText);
    ASSERT_TRUE(display.waitForKeyboard(*question, 15s)) << "the question never took the keyboard";
    if (releasedIn == ReleasedIn::window) display.focus(*window);
    display.releaseKey(key);
    display.typeKeys(*question, "Return");
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), micQuestion, 15s))
        << "the question stayed after Return\n" << app->output();
    expectShows("talk-status", allowedText);

    display.focus(*window);  // back to the window, where the talk button kept the focus
    display.pressKey(key);
    expectShows("talk-status", "正在听……松开结束");
    display.releaseKey(key);
    EXPECT_EQ(callsOf("startListening"), 2) << "the hold that raised the question, then this one";
}

std::string keyAndPlace(const ::testing::TestParamInfo<TalkKeyTest::ParamType>& info)
{
    return std::get<0>(info.param) +
           (std::get<1>(info.param) == ReleasedIn::question ? "ReleasedInTheQuestion" : "ReleasedInTheWindow");
}

INSTANTIATE_TEST_SUITE_P(Keys, TalkKeyTest,
                         ::testing::Combine(::testing::Values("space", "Return"),
                                            ::testing::Values(ReleasedIn::question, ReleasedIn::window)),
                         keyAndPlace);

// Held past the 30-second limit, the key that began the hold does nothing more
// once the round has ended by itself and put the words into the box: its
// auto-repeat neither types there nor sends the line. Enter, whose repeat
// would send the words unchecked; Space runs through the same guard. (The one
// test here that waits for the limit.)
TEST_F(FrontEndTest, AKeyHeldPastTheTimeLimitDoesNothingMore)
{
    installRecognition();
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(focusTalkButton());
    display.pressKey("Return");
    expectShows("talk-status", "正在听……松开结束");
    ASSERT_NO_FATAL_FAILURE(speakIntoTheMicrophone());
    EXPECT_FALSE(waitForView([](const Json& v) { return contains(v, "talk-status", "识别完成") && focused(v, "input"); },
                             60s)
                     .is_null())
        << "the round did not end by itself with the key down\n" << app->output();
    std::this_thread::sleep_for(1s);  // the key repeating, about 25 times a second
    display.releaseKey("Return");
    // A letter typed after the release lands once every repeat has been handled.
    display.typeKeys(*window, "End");
    display.typeText(*window, "x");
    auto view = waitForView([](const Json& v) { return contains(v, "input", "x"); });
    ASSERT_FALSE(view.is_null()) << lastView()["elements"]["input"].dump();
    EXPECT_EQ(view["elements"]["input"]["value"], "hello worldx");
    EXPECT_TRUE(view["bubbles"].empty()) << view["bubbles"].dump();
    EXPECT_EQ(callsOf("chat"), 0);
    EXPECT_FALSE(showing(view, "settings"));
}

// Ticking 允许使用麦克风 in the menu answers the question that is up, and the
// page follows at once; the refusal said under the talk button goes as soon
// as the menu allows the microphone.
TEST_F(FrontEndTest, TheMenuAnswersTheQuestionAndThePageFollowsIt)
{
    installRecognition();
    start();
    holdTalkUntil(askFirstText);
    display.releaseButton();
    ASSERT_TRUE(display.waitForWindow(app->pid(), micQuestion, 15s)) << app->output();

    toggleMicrophoneInMenu();
    EXPECT_TRUE(display.waitUntilHidden(app->pid(), micQuestion, 15s)) << "the question stayed";
    expectShows("talk-status", allowedText);
    EXPECT_EQ(storedMicrophoneAnswer(), "authorized");
    openSettings();
    expectShows("mic-state", "已允许使用麦克风。");
    display.typeKeys(*window, "Escape");
    expectHidden("settings");

    // Unticked, a hold is refused; ticked again, the refusal goes.
    toggleMicrophoneInMenu();
    holdTalkUntil(refusedText);
    display.releaseButton();
    EXPECT_EQ(storedMicrophoneAnswer(), "denied");
    toggleMicrophoneInMenu();
    expectShows("talk-status", allowedText);
    holdTalkUntil("正在听……松开结束");
    display.releaseButton();
}

// A question closed without an answer (Escape, or its window closed or hidden,
// which takes the question with it) leaves the learner where they were
// before it: no refusal is claimed, the settings do not ask, and the next
// hold asks again, in front of the window that a second start shows again.
enum class Away { escape, closed, hidden };

class UnansweredQuestionTest : public FrontEndTest, public ::testing::WithParamInterface<Away> {};

TEST_P(UnansweredQuestionTest, LeavesTheLearnerWhereTheyWere)
{
    start();
    holdTalkUntil(askFirstText);
    display.releaseButton();
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();

    if (GetParam() == Away::escape) {
        display.typeKeys(*question, "Escape");
    } else {
        if (GetParam() == Away::closed) display.close(*window);
        else display.typeKeys(*window, "ctrl+h");
        ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainWindowTitle, 10s));
    }
    EXPECT_TRUE(display.waitUntilHidden(app->pid(), micQuestion, 10s)) << "the question outlived its window";
    // The page as it is now: reports from before the question may still be on their way.
    EXPECT_TRUE(waitUntil([&] { return lastView()["elements"]["talk-status"]["text"] == ""; }, 20s))
        << "a refusal was claimed: " << lastView()["elements"]["talk-status"].dump();
    EXPECT_EQ(storedMicrophoneAnswer(), "");

    if (GetParam() != Away::escape) {
        AppProcess second({.home = home.path(), .resources = resources.path()});
        EXPECT_EQ(second.waitExit(10s), 0) << second.output();
        window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
        ASSERT_TRUE(window) << app->output();
    }
    const int asked = callsOf("requestMic");
    openSettings();
    expectShows("mic-state", "第一次按住时会确认");
    expectShows("allow-mic", "允许使用麦克风");
    EXPECT_EQ(callsOf("requestMic"), asked) << "the settings asked";
    click("close-settings");  // a window shown again by a second start may not have the keyboard
    expectHidden("settings");

    holdTalkUntil(askFirstText);
    display.releaseButton();
    question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    display.typeKeys(*question, "Return");
    expectShows("talk-status", allowedText);
    EXPECT_EQ(storedMicrophoneAnswer(), "authorized");
}

INSTANTIATE_TEST_SUITE_P(Ways, UnansweredQuestionTest, ::testing::Values(Away::escape, Away::closed, Away::hidden),
                         [](const auto& param) {
                             return param.param == Away::escape ? "escape" : param.param == Away::closed ? "closed" : "hidden";
                         });

}  // namespace
}  // namespace pellora::test
