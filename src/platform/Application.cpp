#include "platform/Application.h"

#include "platform/Alert.h"
#include "platform/Dispatch.h"
#include "platform/InstanceLock.h"
#include "platform/MicrophonePermission.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace pellora {

namespace {

constexpr const char* applicationId = "cn.pellora.Pellora";

struct State {
    GtkApplication* app = nullptr;
    ApplicationDelegate* delegate = nullptr;
    bool launched = false;
    bool terminating = false;
    bool quitSequenceRan = false;
    int exitStatus = 0;
};

State& state()
{
    static State instance;
    return instance;
}

struct ActionInfo {
    MenuAction action;
    const char* name;
};

constexpr ActionInfo actionTable[] = {
    {MenuAction::about, "about"}, {MenuAction::hide, "hide"},   {MenuAction::terminate, "quit"},
    {MenuAction::undo, "undo"},   {MenuAction::redo, "redo"},   {MenuAction::cut, "cut"},
    {MenuAction::copy, "copy"},   {MenuAction::paste, "paste"}, {MenuAction::selectAll, "select-all"},
    {MenuAction::microphoneAccess, "microphone"},
};

const char* actionName(MenuAction action)
{
    for (const auto& info : actionTable)
        if (info.action == action) return info.name;
    return "";
}

// Edit commands go to whatever has the keyboard focus; in this window that is
// the web view, which carries them out on the page.
void sendEditCommand(const char* command)
{
    GtkWindow* window = gtk_application_get_active_window(state().app);
    GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
    if (focus && WEBKIT_IS_WEB_VIEW(focus)) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
}

void perform(MenuAction action)
{
    switch (action) {
    case MenuAction::about: {
        std::string version = paths::appVersion();
        showAboutPanel("佩洛拉", version.empty() ? "?" : version);
        break;
    }
    case MenuAction::hide:
        for (GList* it = gtk_application_get_windows(state().app); it; it = it->next) gtk_widget_hide(GTK_WIDGET(it->data));
        break;
    case MenuAction::terminate: Application::shared().terminate(); break;
    case MenuAction::undo: sendEditCommand(WEBKIT_EDITING_COMMAND_UNDO); break;
    case MenuAction::redo: sendEditCommand(WEBKIT_EDITING_COMMAND_REDO); break;
    case MenuAction::cut: sendEditCommand(WEBKIT_EDITING_COMMAND_CUT); break;
    case MenuAction::copy: sendEditCommand(WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuAction::paste: sendEditCommand(WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuAction::selectAll: sendEditCommand(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case MenuAction::microphoneAccess: {
        auto& permission = MicrophonePermission::standard();
        bool allowed = permission.status() == MicrophoneAuthorization::authorized;
        permission.setStatus(allowed ? MicrophoneAuthorization::denied : MicrophoneAuthorization::authorized);
        break;
    }
    }
}

// The check item follows the stored answer, however it changes.
GSimpleAction* microphoneAction()
{
    auto& permission = MicrophonePermission::standard();
    GSimpleAction* action = g_simple_action_new_stateful(
        "microphone", nullptr, g_variant_new_boolean(permission.status() == MicrophoneAuthorization::authorized));
    permission.observe([action](MicrophoneAuthorization status) {
        g_simple_action_set_state(action, g_variant_new_boolean(status == MicrophoneAuthorization::authorized));
    });
    g_object_ref(action);  // kept for the observer, which lives as long as the process
    return action;
}

void installActions(GtkApplication* app)
{
    for (const auto& info : actionTable) {
        GSimpleAction* action =
            info.action == MenuAction::microphoneAccess ? microphoneAction() : g_simple_action_new(info.name, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             perform(static_cast<MenuAction>(GPOINTER_TO_INT(data)));
                         }),
                         GINT_TO_POINTER(static_cast<int>(info.action)));
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
        g_object_unref(action);
    }
}

// "q" → "<Control>q"; "Z" → "<Shift><Control>z".
std::string accelerator(const std::string& key)
{
    if (key.size() != 1) return {};
    char letter = key[0];
    bool shifted = g_ascii_isupper(letter);
    return std::string(shifted ? "<Shift>" : "") + "<Control>" + static_cast<char>(g_ascii_tolower(letter));
}

// The application was started again while it runs.
void reopen(GtkApplication* app)
{
    auto& s = state();
    bool anyVisible = false;
    for (GList* it = gtk_application_get_windows(app); it; it = it->next)
        anyVisible = anyVisible || gtk_widget_get_visible(GTK_WIDGET(it->data));
    if (s.delegate) s.delegate->applicationShouldHandleReopen(anyVisible);
}

void onActivate(GtkApplication* app, gpointer)
{
    auto& s = state();
    if (!s.launched) {
        s.launched = true;
        g_application_hold(G_APPLICATION(app));  // hidden windows must not end the application
        if (s.delegate) s.delegate->applicationDidFinishLaunching();
        return;
    }
    reopen(app);
}

gboolean onQuitSignal(gpointer)
{
    Application::shared().terminate();
    return G_SOURCE_CONTINUE;
}

// Without a session bus a second start cannot hand over through it; it asks
// with a signal instead (platform/InstanceLock.h). Before launching has
// finished there is nothing to show yet: the launch shows the window anyway.
gboolean onShowSignal(gpointer)
{
    auto& s = state();
    if (s.launched && !s.terminating) reopen(s.app);
    return G_SOURCE_CONTINUE;
}

void runQuitSequence()
{
    auto& s = state();
    if (s.delegate && !std::exchange(s.quitSequenceRan, true)) s.delegate->applicationWillTerminate();
}

void finishTermination()
{
    auto& s = state();
    runQuitSequence();
    g_application_quit(G_APPLICATION(s.app));
    // A modal alert runs a loop of its own, which quitting the application
    // does not end; answer every open one so that control unwinds to the main loop.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next)
        if (GTK_IS_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_NONE);
    g_list_free(toplevels);
}

// A program started to outlive its terminal (nohup) ignores its hang-up.
bool isIgnored(int signal)
{
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

#ifdef GDK_WINDOWING_X11
// The X server is gone (it ends at logout). Xlib ends the process when this
// returns, and nothing may talk to the display any more: GDK's own handler
// ends the process at once. The quit sequence needs no display, so it runs
// here first and keeps what any other quit keeps (a download's resume
// record, the last preferences, the usage records). The display is the main
// thread's; lost anywhere else, the process ends as GDK would end it.
int onDisplayLost(Display*)
{
    systemLog("PelloraMac: 与图形显示的连接已断开，佩洛拉退出");
    if (dispatch::isMainThread()) runQuitSequence();
    std::fflush(nullptr);
    ::_exit(EXIT_FAILURE);
}
#endif

// Windows show the icon the package puts into the hicolor theme. A copy
// installed to a prefix the desktop does not search (/opt/pellora, a home
// folder) finds it beside its resources, in <prefix>/share/icons.
void useApplicationIcon()
{
    if (auto resources = paths::resourceDir()) {
        std::error_code error;
        auto icons = resources->parent_path() / "icons";
        if (std::filesystem::is_directory(icons, error))
            gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    }
    gtk_window_set_default_icon_name(applicationId);
}

}  // namespace

void initializeToolkit()
{
    dispatch::adoptMainThread();
    gtk_init(nullptr, nullptr);
}

Result<void> openDisplay()
{
    // Docks and task switchers find a window's launcher by its Wayland app id
    // or its X11 class. The toolkit takes the app id and the X11 instance from
    // the program's name, which its start reads, and the class from the
    // program class, which its start sets: both become the launcher's name.
    g_set_prgname(applicationId);
    // gtk_init would end the process with a warning of its own; the caller
    // says what is wrong in the application's words instead.
    if (gtk_init_check(nullptr, nullptr)) {
        gdk_set_program_class(applicationId);
        return {};
    }
    const char* display = g_getenv("DISPLAY");
    return Error{0, display ? display : ""};
}

Application& Application::shared()
{
    static Application application;
    return application;
}

void Application::setDelegate(ApplicationDelegate* delegate)
{
    state().delegate = delegate;
}

void Application::setMainMenu(const std::vector<Menu>& menus)
{
    GtkApplication* app = state().app;
    GMenu* bar = g_menu_new();
    for (const auto& menu : menus) {
        GMenu* submenu = g_menu_new();
        GMenu* section = g_menu_new();
        auto closeSection = [&] {
            if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
                g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
            g_object_unref(section);
            section = g_menu_new();
        };
        for (const auto& item : menu.items) {
            if (!item.action) {
                closeSection();
                continue;
            }
            std::string detailed = std::string("app.") + actionName(*item.action);
            g_menu_append(section, item.title.c_str(), detailed.c_str());
            std::string accel = accelerator(item.keyEquivalent);
            const char* accels[] = {accel.c_str(), nullptr};
            const char* none[] = {nullptr};
            gtk_application_set_accels_for_action(app, detailed.c_str(), accel.empty() ? none : accels);
        }
        closeSection();
        g_object_unref(section);
        g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

int Application::run()
{
    dispatch::adoptMainThread();
    auto& s = state();
    // Uniqueness needs the session bus; without one GApplication runs as a
    // plain, non-unique instance, which is what we want then.
    s.app = gtk_application_new(applicationId, G_APPLICATION_DEFAULT_FLAGS);
    useApplicationIcon();
    g_object_set(s.app, "register-session", TRUE, nullptr);
    installActions(s.app);
    g_signal_connect(s.app, "activate", G_CALLBACK(onActivate), nullptr);
    g_signal_connect(s.app, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer) { Application::shared().terminate(); }),
                     nullptr);
    g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
    g_unix_signal_add(SIGINT, onQuitSignal, nullptr);
    // The terminal it was started from was closed.
    if (!isIgnored(SIGHUP)) g_unix_signal_add(SIGHUP, onQuitSignal, nullptr);
#ifdef GDK_WINDOWING_X11
    // In place of GDK's, which it set when the display was opened.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(onDisplayLost);
#endif
    // Handled before launching, and with it the instance lock, can begin:
    // the signal's default action would end this process.
    g_unix_signal_add(InstanceLock::showSignal, onShowSignal, nullptr);
    int status = g_application_run(G_APPLICATION(s.app), 0, nullptr);
    return status != 0 ? status : s.exitStatus;
}

void Application::terminate(int exitStatus)
{
    auto& s = state();
    // A failure stays a failure, also when another quit request came first
    // (a signal while the failure's alert is open).
    if (exitStatus != 0) s.exitStatus = exitStatus;
    if (s.terminating || !s.app) return;
    s.terminating = true;
    // Quit requests come from menus, dialogs and signal handlers; the sequence
    // itself always runs from the loop, never nested inside the requester.
    dispatch::mainAsync(finishTermination);
}

void Application::activate()
{
    if (GtkWindow* window = gtk_application_get_active_window(state().app)) gtk_window_present(window);
}

}  // namespace pellora
