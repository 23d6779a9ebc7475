// The talk button from the keyboard, and the microphone question while the
// menu and the window change around it, in the shipped page of the real
// application with real keys and clicks on the X display.
// Runs under tests/support/with-pulse.sh (the microphone).

#include "app/FrontEndHarness.h"

namespace pellora::test {
namespace {

const std::string allowedText = "已允许使用麦克风：请再按住按钮说话";
const std::string refusedText = "没有麦克风权限：请在菜单「佩洛拉」里勾选「允许使用麦克风」";

class TalkKeyTest : public FrontEndTest, public ::testing::WithParamInterface<std::string> {};

// The key whose hold raised the question is released while the question has
// the keyboard, and the question is answered from the keyboard: the next hold
// of that key listens.
TEST_P(TalkKeyTest, AfterTheQuestionIsAnsweredTheNextHoldOfTheKeyListens)
{
    const std::string key = GetParam();
    installRecognition();
    start();
    ASSERT_NO_FATAL_FAILURE(focusTalkButton());
    display.pressKey(key);
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    expectShows("talk-status", askFirstText);
    display.releaseKey(key);
    display.typeKeys(*question, "Return");
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), micQuestion, 15s));
    expectShows("talk-status", allowedText);

    display.focus(*window);  // back to the window, where the talk button kept the focus
    display.pressKey(key);
    expectShows("talk-status", "正在听……松开结束");
    display.releaseKey(key);
    EXPECT_EQ(callsOf("startListening"), 2) << "the hold that raised the question, then this one";
}

INSTANTIATE_TEST_SUITE_P(Keys, TalkKeyTest, ::testing::Values("space", "Return"),
                         [](const auto& param) { return param.param; });

// The question belongs to its window: closed or hidden, the window takes the
// question with it, unanswered as Escape leaves it, and when a second start
// shows the window again the question comes up in front of it when asked.
enum class Away { closed, hidden };

class QuestionAndWindowTest : public FrontEndTest, public ::testing::WithParamInterface<Away> {};

TEST_P(QuestionAndWindowTest, TheQuestionGoesWithItsWindow)
{
    start();
    holdTalkUntil(askFirstText);
    display.releaseButton();
    ASSERT_TRUE(display.waitForWindow(app->pid(), micQuestion, 15s)) << app->output();

    if (GetParam() == Away::closed) display.close(*window);
    else display.typeKeys(*window, "ctrl+h");
    ASSERT_TRUE(display.waitUntilHidden(app->pid(), mainWindowTitle, 10s));
    EXPECT_TRUE(display.waitUntilHidden(app->pid(), micQuestion, 10s)) << "the question outlived its window";
    expectShows("talk-status", refusedText);
    EXPECT_EQ(storedMicrophoneAnswer(), "");

    AppProcess second({.home = home.path(), .resources = resources.path()});
    EXPECT_EQ(second.waitExit(10s), 0) << second.output();
    window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window) << app->output();
    openSettings();  // asks again
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    display.typeKeys(*question, "Return");
    expectShows("mic-state", "已允许使用麦克风。");
}

INSTANTIATE_TEST_SUITE_P(Ways, QuestionAndWindowTest, ::testing::Values(Away::closed, Away::hidden),
                         [](const auto& param) { return param.param == Away::closed ? "closed" : "hidden"; });

}  // namespace
}  // namespace pellora::test
