#include "platform/MicrophonePermission.h"

#include "platform/SystemLog.h"

#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <utility>

namespace pellora {

namespace {

constexpr const char* kQuestion = "「佩洛拉」想使用麦克风";
constexpr const char* kReason = "跟读和口语练习需要听到你的声音。语音只在这台电脑上识别，不会上传。";

// The keys down right now, by hardware key code. The X server knows; on
// other displays a key's repeats stay with the window that had the keyboard
// when it went down, so none reach the question.
std::set<unsigned> keysDown(GtkWidget* widget)
{
    std::set<unsigned> down;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (GDK_IS_X11_DISPLAY(display)) {
        char keys[32] = {};
        XQueryKeymap(GDK_DISPLAY_XDISPLAY(display), keys);
        for (unsigned code = 0; code < 256; ++code)
            if (static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) down.insert(code);
    }
#endif
    return down;
}

// Hands the release of a key to `window`, as if it had had the keyboard.
void handReleaseTo(GtkWindow* window, GdkEventKey* release)
{
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(window));
    if (!target) return;
    GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(release));
    g_object_unref(copy->key.window);
    copy->key.window = GDK_WINDOW(g_object_ref(target));
    gtk_window_propagate_key_event(window, &copy->key);
    gdk_event_free(copy);
}

}  // namespace

MicrophonePermission::MicrophonePermission(UserDefaults& defaults) : defaults_(defaults) {}

MicrophonePermission& MicrophonePermission::standard()
{
    static MicrophonePermission instance(UserDefaults::standard());
    return instance;
}

MicrophoneAuthorization MicrophonePermission::status() const
{
    auto stored = defaults_.value(kDefaultsKey);
    if (!stored || !stored->is_string()) return MicrophoneAuthorization::notDetermined;
    if (*stored == "authorized") return MicrophoneAuthorization::authorized;
    if (*stored == "denied") return MicrophoneAuthorization::denied;
    return MicrophoneAuthorization::notDetermined;
}

void MicrophonePermission::setStatus(MicrophoneAuthorization status)
{
    const std::string key(kDefaultsKey);
    Result<void> stored = status == MicrophoneAuthorization::notDetermined ? defaults_.remove(key)
                          : status == MicrophoneAuthorization::authorized ? defaults_.set(key, "authorized")
                                                                           : defaults_.set(key, "denied");
    // The answer holds for this run either way; only the next launch would ask again.
    if (!stored) systemLog("PelloraMac: 麦克风授权未能保存：" + stored.error().message);
    // Answered in the menu while the question is up: the question is
    // answered too, and a leftover one could only overturn the menu.
    if (dialog_ && status != MicrophoneAuthorization::notDetermined) {
        closeQuestion();
        answer(status == MicrophoneAuthorization::authorized, false);
    }
    for (const auto& observer : observers_) observer(status);
}

void MicrophonePermission::observe(std::function<void(MicrophoneAuthorization)> observer)
{
    observers_.push_back(std::move(observer));
}

void MicrophonePermission::requestAccess(Window& window, std::function<void(bool granted)> completion)
{
    auto current = status();
    if (current != MicrophoneAuthorization::notDetermined) {
        dispatch::mainAsync([completion = std::move(completion), current] {
            completion(current == MicrophoneAuthorization::authorized);
        });
        return;
    }
    waiting_.push_back(std::move(completion));
    if (dialog_) {
        bringQuestionForward();  // asked again: it may have gone behind another window
        return;
    }
    showQuestion(window);
}

void MicrophonePermission::showQuestion(Window& window)
{
    auto* parent = GTK_WINDOW(window.nativeHandle());
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", kQuestion);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kReason);
    gtk_window_set_title(GTK_WINDOW(dialog), kQuestion);
    // Over the window but not modal: a modal question would take the release
    // of the pointer hold that asked, and the web view, never told that the
    // button went up, would ignore the next press of it.
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "不允许", GTK_RESPONSE_REJECT, "好", GTK_RESPONSE_ACCEPT, nullptr);
    // "好" is the default and has the focus, so Enter grants.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                         auto* permission = static_cast<MicrophonePermission*>(data);
                         permission->closeQuestion();
                         switch (response) {
                         case GTK_RESPONSE_ACCEPT: permission->answer(true, true); break;
                         case GTK_RESPONSE_REJECT: permission->answer(false, true); break;
                         default: permission->answer(false, false); break;  // closed unanswered: ask again next time
                         }
                     }),
                     this);
    // Consent is a deliberate answer: a key that went down before the question
    // showed (Space held on the talk button, and its auto-repeat) is not one.
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                         auto* permission = static_cast<MicrophonePermission*>(data);
                         if (permission->keysHeldAtQuestion_.contains(event->hardware_keycode)) return TRUE;
                         permission->keysPressedInQuestion_.insert(event->hardware_keycode);
                         return FALSE;
                     }),
                     this);
    // A key released here that did not go down here went down in the window,
    // which must see it come up: the web view otherwise takes the next press
    // of that key for its auto-repeat, and the page ignores it. (This also
    // finds the keys held under Wayland, where keysDown knows none.)
    g_signal_connect(dialog, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                         auto* permission = static_cast<MicrophonePermission*>(data);
                         if (permission->keysPressedInQuestion_.erase(event->hardware_keycode) > 0) return FALSE;
                         permission->keysHeldAtQuestion_.erase(event->hardware_keycode);
                         handReleaseTo(GTK_WINDOW(permission->parent_), event);
                         return TRUE;
                     }),
                     this);
    // A held key may come up before the question has the keyboard, in the
    // window: from then on it is free to answer. Still counted as held, its
    // next press in the question would be swallowed.
    parentKeyReleased_ = g_signal_connect(parent, "key-release-event",
                                          G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
                                              auto* permission = static_cast<MicrophonePermission*>(data);
                                              permission->keysHeldAtQuestion_.erase(event->hardware_keycode);
                                              return FALSE;
                                          }),
                                          this);
    // The question belongs to its window: closed or hidden with it, it is
    // closed unanswered rather than left alone on the desktop.
    parentHidden_ = g_signal_connect(parent, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                         auto* permission = static_cast<MicrophonePermission*>(data);
                                         gtk_dialog_response(GTK_DIALOG(permission->dialog_), GTK_RESPONSE_DELETE_EVENT);
                                     }),
                                     this);
    dialog_ = dialog;
    parent_ = parent;
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
    bringQuestionForward();
}

void MicrophonePermission::bringQuestionForward()
{
    auto* dialog = static_cast<GtkWidget*>(dialog_);
    for (unsigned code : keysDown(dialog))
        if (!keysPressedInQuestion_.contains(code)) keysHeldAtQuestion_.insert(code);
    gtk_window_present(GTK_WINDOW(dialog));
}

void MicrophonePermission::closeQuestion()
{
    g_signal_handler_disconnect(parent_, parentHidden_);
    g_signal_handler_disconnect(parent_, parentKeyReleased_);
    gtk_widget_destroy(static_cast<GtkWidget*>(std::exchange(dialog_, nullptr)));
    parent_ = nullptr;
    parentHidden_ = 0;
    parentKeyReleased_ = 0;
    keysHeldAtQuestion_.clear();
    keysPressedInQuestion_.clear();
}

void MicrophonePermission::answer(bool granted, bool store)
{
    if (store) setStatus(granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied);
    for (auto& completion : std::exchange(waiting_, {}))
        dispatch::mainAsync([completion = std::move(completion), granted] { completion(granted); });
}

}  // namespace pellora
