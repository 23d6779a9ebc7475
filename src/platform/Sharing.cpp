/*
 * Shows GTK's application chooser for a file and launches the application picked. The call only
 * builds and shows the dialog; the answer comes later through the "response" signal, which carries
 * the file. The dialog is destroyed after any answer, whether or not something was launched.
 */
#include "platform/Sharing.h"

#include "platform/SystemLog.h"
#include "platform/Window.h"

#include <gtk/gtk.h>

namespace pellora {

namespace {

// The chooser's answer: the picked application opens the file.
void onChosen(GtkDialog* dialog, int response, gpointer data)
{
    auto* file = static_cast<GFile*>(data);
    if (response == GTK_RESPONSE_OK) {
        if (GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))) {
            // A list of one element on the stack is enough, as it is needed only during the
            // launch.
            GList files = {file, nullptr, nullptr};
            GError* error = nullptr;
            if (!g_app_info_launch(app, &files, nullptr, &error))
                systemLog(std::string("PelloraMac: 无法分享：") + (error ? error->message : ""));
            g_clear_error(&error);
            // The chooser handed out a reference of its own, which is dropped here.
            g_object_unref(app);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void releaseFile(gpointer data, GClosure*)
{
    g_object_unref(data);
}

}  // namespace

void shareFile(Window& window, const std::filesystem::path& file, const std::string& contentType)
{
    GtkWidget* chooser = gtk_app_chooser_dialog_new_for_content_type(
        GTK_WINDOW(window.nativeHandle()), static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT | GTK_DIALOG_MODAL),
        contentType.c_str());
    gtk_window_set_title(GTK_WINDOW(chooser), "分享海报");
    // The user's default program for the type comes first, chosen, so Enter opens it there.
    GtkWidget* list = gtk_app_chooser_dialog_get_widget(GTK_APP_CHOOSER_DIALOG(chooser));
    gtk_app_chooser_widget_set_show_default(GTK_APP_CHOOSER_WIDGET(list), TRUE);
    // The signal connection owns the new GFile: `releaseFile` runs when the connection goes away
    // with the dialog, so the file is released even if the parent window closes without an answer.
    g_signal_connect_data(chooser, "response", G_CALLBACK(onChosen), g_file_new_for_path(file.c_str()), releaseFile,
                          G_CONNECT_DEFAULT);
    gtk_widget_show(chooser);
}

}  // namespace pellora
