#include "platform/Window.h"

#include "platform/WebView.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <string>

namespace pellora {

namespace {

// A desktop's top bar (GNOME's is 32 pixels high), which the toolkit cannot
// see under Wayland.
constexpr int topBarHeight = 32;

// What the window may cover of the monitor it opens on: its work area, less
// the desktop's bars. Under Wayland the toolkit knows only the monitor's
// size, and the compositor places the window, some centred on the whole
// monitor: a top bar's height stays free above it, and as much below.
GdkRectangle workArea(GtkWidget* window)
{
    GdkRectangle area{0, 0, 0, 0};
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);  // none under Wayland
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return area;
    gdk_monitor_get_workarea(monitor, &area);
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) area.height -= 2 * topBarHeight;
#endif
    return area;
}

// The height of a title bar the toolkit draws itself (client-side
// decorations, as under Wayland), 0 when the window manager draws it. The
// toolkit makes it when the window is realized, as an internal child.
int ownTitleBarHeight(GtkWidget* window)
{
    gtk_widget_realize(window);
    int height = 0;
    gtk_container_forall(
        GTK_CONTAINER(window),
        +[](GtkWidget* child, gpointer data) {
            if (!gtk_widget_get_visible(child) ||
                !gtk_style_context_has_class(gtk_widget_get_style_context(child), GTK_STYLE_CLASS_TITLEBAR))
                return;
            int natural = 0;
            gtk_widget_get_preferred_height(child, nullptr, &natural);
            *static_cast<int*>(data) += natural;
        },
        &height);
    return height;
}

// The content sizes asked for, each made smaller where the work area cannot
// hold the window with the `frameHeight` it adds above its content.
WindowParams fitted(WindowParams params, const GdkRectangle& area, int frameHeight)
{
    if (area.width <= 0 || area.height <= 0) return params;  // nothing known of the screen
    params.width = std::min(params.width, area.width);
    params.height = std::min(params.height, area.height - frameHeight);
    params.minimumWidth = std::min(params.minimumWidth, params.width);
    params.minimumHeight = std::min(params.minimumHeight, params.height);
    return params;
}

}  // namespace

struct Window::Impl {
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menuBar = nullptr;
    int minimumWidth = 0, minimumHeight = 0;  // of the content
};

Window::Window(const WindowParams& params) : impl_(std::make_unique<Impl>())
{
    auto* app = GTK_APPLICATION(g_application_get_default());
    impl_->window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(impl_->window);
    gtk_window_set_title(GTK_WINDOW(impl_->window), params.title.c_str());
    if (!params.backgroundColor.empty()) {
        GtkCssProvider* style = gtk_css_provider_new();
        std::string css = "window { background-color: " + params.backgroundColor + "; }";
        if (gtk_css_provider_load_from_data(style, css.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->window), GTK_STYLE_PROVIDER(style),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(style);
    }

    // The menu bar is ours rather than the application window's own, so that
    // its height is known and the content area gets exactly the size asked for.
    impl_->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(impl_->window), impl_->box);
    if (app) {
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(impl_->window), FALSE);
        if (GMenuModel* model = gtk_application_get_menubar(app)) {
            impl_->menuBar = gtk_menu_bar_new_from_model(model);
            gtk_box_pack_start(GTK_BOX(impl_->box), impl_->menuBar, FALSE, FALSE, 0);
            gtk_widget_show_all(impl_->menuBar);  // a hidden widget measures zero
        }
    }
    int barHeight = 0;
    if (impl_->menuBar) gtk_widget_get_preferred_height(impl_->menuBar, nullptr, &barHeight);
    // Compositors keep a window as large as it asks, also past the screen's
    // edge: the window asks for no more than the screen holds.
    const WindowParams size =
        fitted(params, workArea(impl_->window), ownTitleBarHeight(impl_->window) + barHeight);
    impl_->minimumWidth = size.minimumWidth;
    impl_->minimumHeight = size.minimumHeight;
    gtk_window_set_default_size(GTK_WINDOW(impl_->window), size.width, size.height + barHeight);

    // Closing hides: the page and every service keep running until quit.
    g_signal_connect(impl_->window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(widget);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(impl_->window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Window*>(data);
                         if (self->onHidden) self->onHidden();
                     }),
                     this);
    gtk_widget_show(impl_->box);
}

Window::~Window()
{
    g_signal_handlers_disconnect_by_data(impl_->window, this);
    gtk_widget_destroy(impl_->window);
    g_object_unref(impl_->window);
}

void Window::setContent(WebView& view)
{
    auto* widget = static_cast<GtkWidget*>(view.nativeHandle());
    gtk_widget_set_size_request(widget, impl_->minimumWidth, impl_->minimumHeight);
    gtk_box_pack_start(GTK_BOX(impl_->box), widget, TRUE, TRUE, 0);
    gtk_widget_show(widget);
}

void Window::center()
{
    gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER);
}

void Window::show()
{
    gtk_widget_show(impl_->window);
}

void Window::makeKeyAndOrderFront()
{
    gtk_window_present(GTK_WINDOW(impl_->window));
}

bool Window::isVisible() const
{
    return gtk_widget_get_visible(impl_->window);
}

void* Window::nativeHandle() const
{
    return impl_->window;
}

}  // namespace pellora
