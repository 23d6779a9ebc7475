#pragma once
// Whether the user lets the application use the microphone. A desktop program
// outside a sandbox needs no one's leave to open an input, so the application
// keeps the answer itself, in the user defaults, and asks once in a dialog
// over its window; the application menu's check item changes it later.

#include <functional>
#include <set>
#include <string_view>
#include <vector>

namespace pellora {

class UserDefaults;
class Window;

enum class MicrophoneAuthorization { notDetermined, authorized, denied };

class MicrophonePermission {
public:
    // The user-defaults key of the answer: "authorized" or "denied"; absent
    // while the user has not been asked.
    static constexpr std::string_view kDefaultsKey = "pellora.microphone";

    // `defaults` must outlive this object.
    explicit MicrophonePermission(UserDefaults& defaults);
    static MicrophonePermission& standard();  // on UserDefaults::standard()

    MicrophoneAuthorization status() const;

    // Main thread. Stores an answer and tells every observer. An answer given
    // while the question is up (from the menu) answers the question too: it
    // closes.
    void setStatus(MicrophoneAuthorization status);

    // Main thread. Not determined: shows the question attached to `window` and
    // calls `completion` through the main queue with the user's answer (a
    // dialog closed without an answer grants nothing and stores nothing; so
    // does hiding `window`, which closes the question with it). A key held
    // down when the question shows (the hold that asked for the microphone)
    // answers nothing, however long it repeats, and its release goes to
    // `window`, where it went down. Requests made while the question is up
    // share its answer and bring it forward. Otherwise `completion` runs
    // through the main queue with the stored answer.
    void requestAccess(Window& window, std::function<void(bool granted)> completion);

    // Main thread; called after every change of the stored answer.
    void observe(std::function<void(MicrophoneAuthorization)> observer);

private:
    void showQuestion(Window& window);
    void bringQuestionForward();
    void closeQuestion();
    void answer(bool granted, bool store);

    UserDefaults& defaults_;
    void* dialog_ = nullptr;  // the open question
    void* parent_ = nullptr;  // the window it belongs to
    unsigned long parentHidden_ = 0;  // the parent's "hide" handler
    unsigned long parentKeyReleased_ = 0;  // the parent's "key-release-event" handler
    // Hardware key codes, until each is released (in the question or in the
    // window): keys that went down before the question had the keyboard, and
    // keys pressed while it had it.
    std::set<unsigned> keysHeldAtQuestion_;
    std::set<unsigned> keysPressedInQuestion_;
    std::vector<std::function<void(bool)>> waiting_;
    std::vector<std::function<void(MicrophoneAuthorization)>> observers_;
};

}  // namespace pellora
