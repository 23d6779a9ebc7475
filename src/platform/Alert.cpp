/*
 * Shows GTK dialogs over the application's window; an alert blocks in a nested main loop, and its
 * buttons carry their list index as response id, so the answer maps straight back to the caller's
 * list.
 */
#include "platform/Alert.h"

#include <gtk/gtk.h>

namespace pellora {

namespace {

// Null without an application object or windows; the dialogs then open without a parent.
GtkWindow* applicationWindow()
{
    auto* app = GTK_APPLICATION(g_application_get_default());
    if (!app) return nullptr;
    if (GtkWindow* active = gtk_application_get_active_window(app)) return active;
    // The list belongs to GTK and must not be freed here.
    GList* windows = gtk_application_get_windows(app);
    return windows ? GTK_WINDOW(windows->data) : nullptr;
}

}  // namespace

int runModalAlert(const AlertParams& params)
{
    GtkMessageType type = params.style == AlertParams::Style::critical ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    // Passed through "%s" so that a percent sign in the text is not read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(applicationWindow(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               params.messageText.c_str());
    if (!params.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", params.informativeText.c_str());
    // The title names the alert for window lists and window managers.
    gtk_window_set_title(GTK_WINDOW(dialog), params.messageText.c_str());
    for (size_t i = 0; i < params.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), params.buttons[i].c_str(), static_cast<int>(i));
    // Without buttons, response 0 has no widget to focus.
    if (!params.buttons.empty()) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
        gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0));
    }
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // GTK's own responses are negative: closing the window gives GTK_RESPONSE_DELETE_EVENT (-4),
    // which becomes -1, while with two buttons only 0 and 1 pass.
    return response >= 0 && static_cast<size_t>(response) < params.buttons.size() ? response : -1;
}

void showAboutPanel(const std::string& name, const std::string& version)
{
    // The application's icon (Application.cpp makes it every window's), by name.
    gtk_show_about_dialog(applicationWindow(), "program-name", name.c_str(), "version", version.c_str(),
                          "logo-icon-name", gtk_window_get_default_icon_name(), nullptr);
}

}  // namespace pellora
