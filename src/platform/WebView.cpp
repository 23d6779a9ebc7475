/*
 * Wraps a WebKitGTK web view and turns its C signals into the owner's std::function hooks. The
 * constructor sets up the content manager with the message handler and user script, builds the
 * view on it, then connects the signals with the private struct as user data. Loads report back
 * through the signal handlers, which record the committed URL, drop the timeout timer and announce
 * success. Scripts are evaluated asynchronously: the callback travels as a heap object that the
 * completion function takes back and frees.
 */
#include "platform/WebView.h"

#include "platform/Dispatch.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pellora {

// Its address is the user data of the signal handlers and the load timer, so it lives on the heap
// at a fixed place, and the destructor must detach those before it goes. The id in loadTimer is 0
// when no timer is pending.
struct WebView::Impl {
    WebView* owner = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    guint loadTimer = 0;
    bool loadFailed = false;
    std::string documentURL;

    void cancelLoadTimer()
    {
        if (loadTimer) g_source_remove(loadTimer);
        loadTimer = 0;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* impl = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_STARTED) impl->loadFailed = false;
        // By the commit any server redirects are settled, so this is the address the document
        // really came from. WebKit owns the string and may free it, hence the copy.
        if (event == WEBKIT_LOAD_COMMITTED) {
            const char* uri = webkit_web_view_get_uri(impl->view);
            impl->documentURL = uri ? uri : "";
        }
        if (event != WEBKIT_LOAD_FINISHED) return;
        impl->cancelLoadTimer();
        // WebKit reports "finished" after a failed load too; only a successful one counts.
        if (!impl->loadFailed && impl->owner->onDidFinish) impl->owner->onDidFinish();
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data)
    {
        static_cast<Impl*>(data)->loadFailed = true;
        return FALSE;
    }

    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data)
    {
        auto* owner = static_cast<Impl*>(data)->owner;
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT || !owner->onScriptAlert)
            return FALSE;
        // WebKit releases the dialog itself once this signal returns and
        // forgets it as soon as it is closed: closing it in here (a modal alert
        // answered within the handler) leaves WebKit releasing a null dialog.
        // So the alert is shown only after the signal has returned, holding
        // a reference until the user has answered.
        webkit_script_dialog_ref(dialog);
        // The hook is copied into the task, so the task does not need the web view to still exist
        // when it runs. The answer callback drops the one reference taken above, so it has to run
        // exactly once: until then the page's script stays blocked in alert().
        dispatch::mainAsync([alert = owner->onScriptAlert, dialog] {
            alert(webkit_script_dialog_get_message(dialog), [dialog] {
                webkit_script_dialog_close(dialog);
                webkit_script_dialog_unref(dialog);
            });
        });
        return TRUE;
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data)
    {
        auto* owner = static_cast<Impl*>(data)->owner;
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !owner->onNewWindowRequest) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        webkit_policy_decision_ignore(decision);
        if (uri && *uri) owner->onNewWindowRequest(uri);
        return TRUE;
    }

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto* owner = static_cast<Impl*>(data)->owner;
        if (!owner->onMessage) return;
        // Through JSON rather than member by member: the page may post any shape.
        gchar* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
        // A posted undefined has no JSON text, and text that does not parse is discarded without
        // an exception: the hook gets null in both cases.
        nlohmann::json body = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
        g_free(text);
        if (body.is_discarded()) body = nullptr;
        owner->onMessage(body);
    }
};

WebView::WebView(const WebViewParams& params) : impl_(std::make_unique<Impl>())
{
    impl_->owner = this;
    impl_->contentManager = webkit_user_content_manager_new();
    if (!params.messageHandlerName.empty()) {
        webkit_user_content_manager_register_script_message_handler(impl_->contentManager,
                                                                    params.messageHandlerName.c_str());
        std::string signal = "script-message-received::" + params.messageHandlerName;
        g_signal_connect(impl_->contentManager, signal.c_str(), G_CALLBACK(Impl::onScriptMessage), impl_.get());
    }
    if (!params.userScript.empty()) {
        std::vector<const char*> allow;
        for (const auto& pattern : params.userScriptAllowList) allow.push_back(pattern.c_str());
        // WebKit wants a null-terminated array. Its pointers borrow from params, which outlives
        // the call. With no patterns a null list is passed below, meaning every document.
        allow.push_back(nullptr);
        WebKitUserScript* script = webkit_user_script_new(
            params.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            params.userScriptAllowList.empty() ? nullptr : allow.data(), nullptr);
        webkit_user_content_manager_add_script(impl_->contentManager, script);
        webkit_user_script_unref(script);
    }

    impl_->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(impl_->contentManager));
    // A new widget has a floating reference; sinking it makes this object an owner, so the view
    // stays alive until the destructor even if its container is destroyed first.
    g_object_ref_sink(impl_->view);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(impl_->view), params.inspectable);
    if (GdkRGBA color; !params.backgroundColor.empty() && gdk_rgba_parse(&color, params.backgroundColor.c_str()))
        webkit_web_view_set_background_color(impl_->view, &color);

    g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::onLoadChanged), impl_.get());
    g_signal_connect(impl_->view, "load-failed", G_CALLBACK(Impl::onLoadFailed), impl_.get());
    g_signal_connect(impl_->view, "script-dialog", G_CALLBACK(Impl::onScriptDialog), impl_.get());
    g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::onDecidePolicy), impl_.get());
}

WebView::~WebView()
{
    impl_->cancelLoadTimer();
    // Others may still hold references to these objects, so the unrefs below need not destroy
    // them; handlers left connected would then be called with a freed pointer.
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->contentManager, impl_.get());
    g_object_unref(impl_->view);
    g_object_unref(impl_->contentManager);
}

void WebView::load(const std::string& url, std::chrono::seconds timeout)
{
    // The origin forbids caching on every response, so a plain load already
    // ignores locally cached data.
    impl_->cancelLoadTimer();
    webkit_web_view_load_uri(impl_->view, url.c_str());
    impl_->loadTimer = g_timeout_add_seconds(
        static_cast<guint>(timeout.count()),
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            // Cleared first: the source goes away with the return below, and a later
            // cancelLoadTimer() must not remove an id that no longer exists.
            impl->loadTimer = 0;
            if (webkit_web_view_is_loading(impl->view)) webkit_web_view_stop_loading(impl->view);
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

void WebView::loadHTML(const std::string& html, const std::string& baseURL)
{
    // Otherwise a timer left from load() could stop this document half way; HTML given directly
    // gets no timeout.
    impl_->cancelLoadTimer();
    webkit_web_view_load_html(impl_->view, html.c_str(), baseURL.c_str());
}

void WebView::evaluate(const std::string& script, EvaluationFailed failed)
{
    // Events run through here by the thousand: no value is converted, and
    // without a handler WebKit is not even asked to call back.
    GAsyncReadyCallback finished = nullptr;
    if (failed) {
        finished = [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the copy allocated below, so it is freed whether or not the script
            // failed.
            std::unique_ptr<EvaluationFailed> onFailure(static_cast<EvaluationFailed*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) g_object_unref(value);
            if (error) (*onFailure)(error->message);
            g_clear_error(&error);
        };
    }
    webkit_web_view_evaluate_javascript(impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, finished,
                                        failed ? new EvaluationFailed(std::move(failed)) : nullptr);
}

// The callback is called for success and failure alike, so it must not be empty. The script 1 + 1
// yields no error and "2"; one that yields undefined gives no error and an empty string; one that
// throws gives the error text and an empty string.
void WebView::evaluateForValue(const std::string& script, EvaluationDone done)
{
    webkit_web_view_evaluate_javascript(
        impl_->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<EvaluationDone> finish(static_cast<EvaluationDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::optional<std::string> failure;
            std::string json;
            if (error) {
                failure = error->message;
                g_error_free(error);
            }
            if (value) {
                gchar* text = jsc_value_to_json(value, 0);
                json = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            (*finish)(failure, json);
        },
        new EvaluationDone(std::move(done)));
}

// Returns a reference to the member, so its text changes with the next committed load; copy it to
// keep it.
const std::string& WebView::documentURL() const
{
    return impl_->documentURL;
}

void WebView::focus()
{
    gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
}

void* WebView::nativeHandle() const
{
    return impl_->view;
}

}  // namespace pellora
