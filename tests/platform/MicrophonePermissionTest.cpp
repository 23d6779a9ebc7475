/*
 * Exercises the stored microphone answer and the question that produces it, using defaults files
 * on disk, toolkit windows and key presses on an X display. Each test puts a MicrophonePermission
 * over a UserDefaults whose file lies in a temporary folder, so that file is what carries an
 * answer from one object to another. The tests that request access also run the main queue
 * themselves through dispatch::runMainUntil, because the callback is delivered there and would
 * otherwise not arrive.
 */
#include "platform/MicrophonePermission.h"

#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "support/TempDir.h"
#include "support/XDisplay.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

using namespace std::chrono_literals;
using Status = MicrophoneAuthorization;

TEST(MicrophonePermission, TheAnswerIsKeptInTheUserDefaults)
{
    struct {
        nlohmann::json stored;  // null: nothing stored
        Status status;
    } cases[] = {
        {nullptr, Status::notDetermined},  {"authorized", Status::authorized}, {"denied", Status::denied},
        {"restricted", Status::notDetermined}, {true, Status::notDetermined},
    };
    for (const auto& c : cases) {
        TempDir dir;
        {
            // Lives in its own scope and is gone before the next one opens, so the status below
            // has to come from the file and not from memory.
            UserDefaults defaults(dir / "defaults.json");
            // With nothing stored the status is notDetermined, and the same goes for a string that
            // is not one of the two answers ("restricted") and for a value that is no string at
            // all (true).
            if (!c.stored.is_null()) {
                ASSERT_TRUE(defaults.set(std::string(MicrophonePermission::kDefaultsKey), c.stored));
            }
        }
        UserDefaults defaults(dir / "defaults.json");
        EXPECT_EQ(MicrophonePermission(defaults).status(), c.status) << c.stored;
    }
}

TEST(MicrophonePermission, ChangesReachTheFileAndEveryObserver)
{
    TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    MicrophonePermission permission(defaults);
    std::vector<Status> seen;
    permission.observe([&](Status status) { seen.push_back(status); });
    for (Status status : {Status::authorized, Status::denied, Status::notDetermined, Status::authorized}) {
        permission.setStatus(status);
        // A second UserDefaults on the same path sees only what is already on disk while the first
        // is still open, so setStatus must have written by the time it returns. The temporary
        // lives until the end of the full expression, long enough for status().
        EXPECT_EQ(MicrophonePermission(*std::make_unique<UserDefaults>(dir / "defaults.json")).status(), status);
    }
    // Nothing runs the main queue in this test, so the observer has to be called directly, once
    // per change and in order.
    EXPECT_EQ(seen, (std::vector<Status>{Status::authorized, Status::denied, Status::notDetermined, Status::authorized}));
}

TEST(MicrophonePermission, AnAnswerGivenBeforeIsRepeatedWithoutAsking)
{
    initializeToolkit();
    Window window({"test", 200, 200, 100, 100});
    for (Status status : {Status::authorized, Status::denied}) {
        TempDir dir;
        UserDefaults defaults(dir / "defaults.json");
        MicrophonePermission permission(defaults);
        permission.setStatus(status);
        std::optional<bool> granted;
        permission.requestAccess(window, [&](bool answer) { granted = answer; });
        EXPECT_FALSE(granted) << "the answer comes through the main queue";
        ASSERT_TRUE(dispatch::runMainUntil([&] { return granted.has_value(); }, 5s));
        EXPECT_EQ(*granted, status == Status::authorized);
    }
}

// Consent is given on purpose: a key that was already down when the question
// showed (the hold that asked) answers nothing however long it repeats; once
// released, the same key answers, whether it came up in the question or in
// the window before the question took the keyboard.
TEST(MicrophonePermission, AKeyHeldWhenTheQuestionShowsAnswersNothingUntilReleased)
{
    initializeToolkit();
    Window window({"test", 200, 200, 100, 100});
    window.show();
    XDisplay display;
    auto viewable = [&](const std::string& title) {
        std::optional<XWindow> found;
        for (const auto& w : display.windowsOf(getpid()))
            if (w.viewable && w.title == title) found = w;
        return found;
    };
    std::optional<XWindow> parent;
    // The parent must be on screen before any key goes down; its XWindow is kept to move the focus
    // back later.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return (parent = viewable("test")).has_value(); }, 5s));
    for (const char* key : {"space", "Return"}) {
        for (bool inTheWindow : {false, true}) {
            SCOPED_TRACE(std::string(key) + (inTheWindow ? ", released in the window" : ", released in the question"));
            TempDir dir;
            UserDefaults defaults(dir / "defaults.json");
            MicrophonePermission permission(defaults);
            // The key goes down before the request, so the question appears with it already held.
            display.pressKey(key);
            std::optional<bool> granted;
            permission.requestAccess(window, [&](bool answer) { granted = answer; });
            std::optional<XWindow> question;
            ASSERT_TRUE(dispatch::runMainUntil([&] { return (question = viewable("「佩洛拉」想使用麦克风")).has_value(); }, 5s));
            // Past the display's repeat delay (660 ms), with the key repeating.
            dispatch::runMainUntil([&] { return granted.has_value(); }, 1500ms);
            // Sends the release to the parent window instead of the question.
            if (inTheWindow) display.focus(*parent);
            display.releaseKey(key);
            // Expected to time out: it only gives the release time to be handled, so the result is
            // ignored.
            dispatch::runMainUntil([&] { return granted.has_value(); }, 300ms);
            EXPECT_FALSE(granted) << "the held key answered";
            EXPECT_EQ(permission.status(), Status::notDetermined);

            display.typeKeys(*question, key);
            ASSERT_TRUE(dispatch::runMainUntil([&] { return granted.has_value(); }, 5s)) << "the released key answered nothing";
            EXPECT_TRUE(*granted);
            EXPECT_EQ(permission.status(), Status::authorized);
        }
    }
}

}  // namespace
}  // namespace pellora::test
