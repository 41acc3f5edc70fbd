#include "shell_gtk/gtk_host.h"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files/data_dirs.h"
#include "files/fsutil.h"
#include "json/codec.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/record_codec.h"
#include "shell_gtk/bridge_script.h"
#include "shell_gtk/dev_server_trust.h"

namespace shell::gtk {
namespace {

namespace fs = std::filesystem;

constexpr const char* app_scheme = "tovrin";
constexpr const char* invoke_handler = "tovrinInvoke";
// What one call to the page carries at most, its first event counted, unless that event alone
// is larger.
constexpr std::size_t batch_bytes = 8 << 20;
// A web process that ends this soon after the page was loaded again for the last one is not
// followed by another load: a page that takes its process down as it loads would loop.
constexpr auto reload_grace = std::chrono::seconds(10);

struct WindowState {
    int width = 0;
    int height = 0;
    bool maximized = false;
};

using Job = std::function<void()>;

gboolean run_job(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) {
    std::default_delete<Job>()(static_cast<Job*>(data));
}

// Runs `fn` on the GTK thread; from the GTK thread itself it runs at once.
void on_gtk_thread(Job fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job,
                               std::make_unique<Job>(std::move(fn)).release(), drop_job);
}

// Runs `fn` on a later turn of the GTK thread's loop, never at once: what the loop has waiting
// goes first.
void on_next_turn(Job fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, std::make_unique<Job>(std::move(fn)).release(),
                    drop_job);
}

// Runs `fn` on the GTK thread and waits for its result; `gone` when the loop no longer runs.
template <class T>
T on_gtk_thread_and_wait(const std::atomic<bool>& loop_running, T gone, std::function<T()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        return fn();
    }
    if (!loop_running.load()) {
        return gone;
    }
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    on_gtk_thread([fn = std::move(fn), result] { result->set_value(fn()); });
    // The loop may end before it runs the job; then the job is dropped with its promise.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return gone;
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return gone;  // dropped unrun: its promise was broken
    }
}

std::string random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return {};
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Whether the machine has a GPU render node; without one, OpenGL is a software renderer.
bool has_gpu_render_node() {
    std::error_code ec;
    for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) {
            return true;
        }
    }
    return false;
}

// Whether `uri` is a page of the application's own scheme.
bool is_app_uri(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, "tovrin://");
}

}  // namespace
}  // namespace shell::gtk

template <>
inline constexpr auto json::record<shell::gtk::WindowState> =
    json::Record{"WindowState", json::defaulted("width", &shell::gtk::WindowState::width),
                 json::defaulted("height", &shell::gtk::WindowState::height),
                 json::defaulted("maximized", &shell::gtk::WindowState::maximized)};

namespace shell::gtk {
namespace {

class GtkHost : public Host {
  public:
    GtkHost(GtkApplication* application, const Options& options)
        : application_(application), options_(options), token_(random_token()) {}

    void attach(App* app) { app_ = app; }
    void set_loop_running(bool running) { loop_running_ = running; }
    int exit_code() const { return exit_code_; }
    // Called on the GTK thread once the window is gone or an exit was requested.
    void on_exit(std::function<void()> begin_exit) { begin_exit_ = std::move(begin_exit); }

    void call_page_callback(std::uint32_t callback, std::string argument) override {
        hand_page(callback, generation_.load(), std::move(argument));
    }

    std::expected<void, std::string> create_window(const WindowSpec& spec) override {
        using Result = std::expected<void, std::string>;
        return on_gtk_thread_and_wait<Result>(loop_running_, std::unexpected("the loop has ended"),
                                              [this, spec]() { return make_window(spec); });
    }

    std::expected<void, std::string> make_window(const WindowSpec& spec) {
        if (window_ != nullptr) {
            return std::unexpected("the window " + spec.label + " exists already");
        }
        label_ = spec.label;
        window_ = GTK_WINDOW(gtk_application_window_new(application_));
        gtk_window_set_title(window_, spec.title.c_str());
        gtk_window_set_default_size(window_, spec.width, spec.height);
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        set_icon();
        restore_window_state();
        g_signal_connect(window_, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkHost*>(self)->save_window_state();
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* host = static_cast<GtkHost*>(self);
                             host->window_ = nullptr;
                             host->view_ = nullptr;
                             host->exit_now();
                         }),
                         this);

        view_ = make_view();
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        page_uri_ = std::string(app_scheme) + "://localhost/" + spec.page;
        webkit_web_view_load_uri(view_, page_uri_.c_str());
        gtk_widget_show_all(GTK_WIDGET(window_));
        return {};
    }

    bool has_window(std::string_view label) override {
        return on_gtk_thread_and_wait<bool>(
            loop_running_, false,
            [this, label = std::string(label)] { return window_ != nullptr && label == label_; });
    }

    std::expected<void, std::string> unminimize(std::string_view label) override {
        return window_request(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
    }
    std::expected<void, std::string> show(std::string_view label) override {
        return window_request(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }
    std::expected<void, std::string> focus(std::string_view label) override {
        return window_request(label, [](GtkWindow* w) { gtk_window_present(w); });
    }

    std::optional<fs::path> app_data_dir() override {
        const char* base = g_get_user_data_dir();
        // A relative folder would move with the working folder.
        if (base == nullptr || !g_path_is_absolute(base)) {
            return std::nullopt;
        }
        return fs::path(base) / options_.application_id;
    }

    std::expected<void, std::string> open_uri(const std::string& uri) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            // GIO's own text names the helper program it tried to start, which tells the user
            // nothing; it stays available to a developer.
            g_debug("opening a link failed: %s", error != nullptr ? error->message : "no reason");
            g_clear_error(&error);
            return std::unexpected("the link could not be opened in the browser");
        }
        return {};
    }

    std::expected<void, std::string> register_url_scheme(std::string_view scheme,
                                                         const fs::path& program) override {
        return register_link_handler(options_.application_id, scheme, program);
    }

    void request_exit(int code) override {
        exit_code_ = code;
        on_gtk_thread([this] {
            save_window_state();
            if (window_ != nullptr) {
                gtk_widget_destroy(GTK_WIDGET(window_));  // its "destroy" begins the exit
            } else {
                exit_now();
            }
        });
    }

    // On the GTK thread.
    void exit_now() {
        if (begin_exit_) {
            begin_exit_();
        } else {
            g_application_quit(G_APPLICATION(application_));
        }
    }

    // A call from the page, on the GTK thread. The posted value is WebKit's, lent for this
    // handler alone: only its text is kept. The answer goes back through the post's reply as a
    // text, which needs no value of any script engine: WebKit settles the page's promise if
    // that page is still there.
    void page_call(JSCValue* value, WebKitScriptMessageReply* reply) {
        std::unique_ptr<char, void (*)(gpointer)> posted(
            jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, g_free);
        auto call = read_posted_call(posted ? posted.get() : "", token_);
        if (!call) {
            // Not the bridge's post: whoever posted it gets no answer of the frame.
            webkit_script_message_reply_return_error_message(reply, "not a call of the bridge");
            return;
        }
        // Let go on the GTK thread, whichever thread drops the last copy of the answer's way.
        std::shared_ptr<WebKitScriptMessageReply> held(
            webkit_script_message_reply_ref(reply), [](WebKitScriptMessageReply* done) {
                on_gtk_thread([done] { webkit_script_message_reply_unref(done); });
            });
        auto deliver = [held](Reply answer) {
            auto text =
                std::make_shared<std::string>(answer_text(answer.ok, std::move(answer.json)));
            on_gtk_thread([held, text] {
                webkit_script_message_reply_return_error_message(held.get(), text->c_str());
            });
        };
        if (app_ == nullptr) {
            deliver(Reply::text_error("the launcher is shutting down"));
            return;
        }
        const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
        app_->invoke_page(*call, label_, is_app_uri(uri), token_, std::move(deliver));
    }

    // A load that replaces the document: the old page's listeners and events are dropped with
    // it. A load that starts and then leaves the document in place (a navigation that becomes a
    // download) changes nothing, so its listeners still hear.
    void page_committed() {
        ++generation_;
        if (app_ != nullptr) {
            app_->page_loaded();
        }
    }

    // The page's web process ended (a crash, the out-of-memory killer): the page is gone with
    // its listeners and its events, and the replies to its calls reach nothing, as after a
    // reload. The page where it was is loaded again, unless the process ended soon after such a
    // load: then the window says the page stopped rather than loading it over and over.
    void page_process_ended(WebKitWebProcessTerminationReason reason) {
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view_ == nullptr || app_ == nullptr) {
            return;
        }
        page_committed();  // gone as a replaced page is
        const auto now = options_.clock();
        const bool again = reloaded_at_ && now - *reloaded_at_ < reload_grace;
        const char* uri = webkit_web_view_get_uri(view_);
        std::string where = is_app_uri(uri) ? uri : page_uri_;
        if (!again) {
            reloaded_at_ = now;
        }
        // Not from inside WebKit's own signal: on the loop's next turn.
        on_next_turn([this, again, where = std::move(where)] {
            if (view_ == nullptr || app_ == nullptr) {
                return;
            }
            if (again) {
                show_page_stopped();
            } else {
                std::fprintf(stderr, "the window's web process ended; the page loads again\n");
                webkit_web_view_load_uri(view_, where.c_str());
            }
        });
    }

  private:
    // In place of a page that keeps taking its web process down: a line that says what to do.
    void show_page_stopped() {
        std::fprintf(stderr,
                     "the window's web process ended again right after the page loaded again; "
                     "the page is not loaded once more\n");
        GtkWidget* view = GTK_WIDGET(view_);
        view_ = nullptr;
        gtk_widget_destroy(view);
        GtkWidget* text = gtk_label_new(
            "Tovrin Launcher's page stopped working. Close this window and start Tovrin Launcher "
            "again.");
        gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
        gtk_container_add(GTK_CONTAINER(window_), text);
        gtk_widget_show(text);
    }

    // An event for the page: its callback, the page it was meant for and its JSON text.
    struct PageItem {
        std::uint32_t callback;
        std::uint64_t generation;
        std::string text;
    };

    // From any thread: an event for callback `callback` of the page that was there at
    // `generation`. What comes while the GTK thread is busy reaches the page in one call on its
    // next turn: a call costs WebKit a message each way and a run of the script.
    void hand_page(std::uint32_t callback, std::uint64_t generation, std::string text) {
        bool first = false;
        {
            std::lock_guard lock(pending_mutex_);
            first = pending_.empty();
            pending_.push_back({callback, generation, std::move(text)});
        }
        if (first) {
            on_gtk_thread([this] { flush_page(); });
        }
    }

    // On the GTK thread: hands the page what is queued, apart from what was meant for a page
    // replaced or closed since. A call carries a few MiB at most, its first event counted, so
    // that neither process holds many large ones in one message. The rest goes on the loop's
    // next turn, after this call: WebKit runs the calls in the order they are made.
    void flush_page() {
        std::vector<PageItem> items;
        bool more = false;
        {
            std::lock_guard lock(pending_mutex_);
            std::size_t bytes = 0;
            while (!pending_.empty() &&
                   (items.empty() || bytes + pending_.front().text.size() <= batch_bytes)) {
                bytes += pending_.front().text.size();
                items.push_back(std::move(pending_.front()));
                pending_.pop_front();
            }
            more = !pending_.empty();
        }
        send_to_page(std::move(items));
        if (more) {
            on_next_turn([this] { flush_page(); });
        }
    }

    // On the GTK thread: one call of the page's receiving function with `items`, in their order.
    void send_to_page(std::vector<PageItem> items) {
        std::erase_if(
            items, [this](const PageItem& item) { return item.generation != generation_.load(); });
        if (view_ == nullptr || items.empty()) {
            return;
        }
        std::string heads;
        GVariant* values = nullptr;
        if (items.size() == 1) {
            heads = std::to_string(items[0].callback);
            values = string_variant(std::move(items[0].text));
        } else {
            GVariantBuilder many;
            g_variant_builder_init(&many, G_VARIANT_TYPE_VARDICT);
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) {
                    heads += ',';
                }
                heads += std::to_string(items[i].callback);
                g_variant_builder_add(&many, "{sv}", std::to_string(i).c_str(),
                                      string_variant(std::move(items[i].text)));
            }
            values = g_variant_builder_end(&many);
        }
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "key", "s", token_.c_str());
        g_variant_dict_insert(&arguments, "heads", "s", heads.c_str());
        g_variant_dict_insert_value(&arguments, "values", values);
        // WebKit reads the arguments during the call and keeps none of them, nor does it take
        // the floating reference: they are freed here, with the events' texts.
        GVariant* held = g_variant_ref_sink(g_variant_dict_end(&arguments));
        webkit_web_view_call_async_javascript_function(view_, receive_function(), -1, held, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(held);
    }

    // A string value that takes over `text` as it is, without a copy. Checked as GLib checks any
    // string it did not make (UTF-8, no NUL inside).
    static GVariant* string_variant(std::string text) {
        auto owned = std::make_unique<std::string>(std::move(text));
        // With its terminating NUL, as a GVariant string is laid out.
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->c_str(), owned->size() + 1,
            [](gpointer held) {
                std::default_delete<std::string>()(static_cast<std::string*>(held));
            },
            owned.get());
        owned.release();
        GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
        g_bytes_unref(bytes);
        return variant;
    }

    std::expected<void, std::string> window_request(std::string_view label,
                                                    void (*request)(GtkWindow*)) {
        using Result = std::expected<void, std::string>;
        const std::string name(label);
        return on_gtk_thread_and_wait<Result>(loop_running_, std::unexpected("the window is gone"),
                                              [this, name, request]() -> Result {
                                                  if (window_ == nullptr || name != label_) {
                                                      return std::unexpected("no window " + name);
                                                  }
                                                  request(window_);
                                                  return {};
                                              });
    }

    void set_icon() {
        const Icon& icon = app_->context().window_icon;
        if (icon.size <= 0 ||
            icon.rgba.size() != static_cast<std::size_t>(icon.size) * icon.size * 4) {
            return;
        }
        // The pixels live in the program's read-only data for its whole run: no copy, no free.
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                     icon.size, icon.size * 4, nullptr, nullptr);
        gtk_window_set_icon(window_, pixbuf);
        g_object_unref(pixbuf);
    }

    fs::path window_state_file() {
        auto dir = data_dirs::app_data_dir();
        if (!dir) {
            dir = app_data_dir();
        }
        return dir ? *dir / "window-state.json" : fs::path();
    }

    void restore_window_state() {
        const fs::path file = window_state_file();
        auto bytes = file.empty() ? std::expected<std::string, std::error_code>(std::unexpected(
                                        std::make_error_code(std::errc::invalid_argument)))
                                  : fsutil::read_bytes(file, 64 * 1024);  // a few numbers
        if (!bytes) {
            return;
        }
        auto state = json::read<WindowState>(*bytes);
        if (!state) {
            return;
        }
        if (state->width > 0 && state->height > 0) {
            gtk_window_set_default_size(window_, state->width, state->height);
        }
        if (state->maximized) {
            gtk_window_maximize(window_);
        }
    }

    void save_window_state() {
        if (window_ == nullptr) {
            return;
        }
        WindowState state;
        gtk_window_get_size(window_, &state.width, &state.height);
        state.maximized = gtk_window_is_maximized(window_);
        const fs::path file = window_state_file();
        if (!file.empty()) {
            (void)fsutil::write_atomic(file, json::write(state, json::Style::pretty));
        }
    }

#ifdef TOVRIN_WEBDRIVER
    static constexpr gboolean automated = TRUE;

    // Test builds only: WebKit's WebDriver starts a session on this context and drives the
    // window's own view; it may make no other.
    void allow_automation(WebKitWebContext* context) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(
            context, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, "tovrin-launcher");
                webkit_application_info_set_version(info, 0, 1, 0);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(
                    session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer host) -> WebKitWebView* {
                        return static_cast<GtkHost*>(host)->view_;
                    }),
                    self);
            }),
            this);
    }
#else
    static constexpr gboolean automated = FALSE;
#endif

    WebKitWebView* make_view() {
        WebKitWebContext* context = webkit_web_context_new();
#ifdef TOVRIN_WEBDRIVER
        allow_automation(context);
#endif
        if (auto allowed = allow_dev_server(context); !allowed) {
            std::fprintf(stderr, "%s; the window trusts only the system's certificates\n",
                         allowed.error().c_str());
        }
        webkit_web_context_register_uri_scheme(
            context, app_scheme,
            [](WebKitURISchemeRequest* request, gpointer self) {
                static_cast<GtkHost*>(self)->serve(request);
            },
            this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string script = bridge_script(token_);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        // Connected before the name is registered, as WebKit asks, so that no post is missed.
        g_signal_connect(
            content, "script-message-with-reply-received::tovrinInvoke",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                static_cast<GtkHost*>(self)->page_call(value, reply);
                return TRUE;
            }),
            this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, invoke_handler, nullptr);

        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                         content, "is-controlled-by-automation", automated, nullptr));
        g_object_unref(context);
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

        g_signal_connect(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_COMMITTED) {
                                 static_cast<GtkHost*>(self)->page_committed();
                             }
                         }),
                         this);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
                             static_cast<GtkHost*>(self)->page_process_ended(reason);
                         }),
                         this);
        // Only the application's own pages are shown; no new windows.
        g_signal_connect(
            view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) -> gboolean {
                if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                    return FALSE;
                }
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(
                        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri =
                    webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_uri(uri)) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                return FALSE;
            }),
            nullptr);
        return view;
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (app_ == nullptr) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closing");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const AppContext& context = app_->context();
        auto answer = answer_request(context.assets, context.policy, path != nullptr ? path : "");
        if (!answer) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const gsize size = answer->body.size();
        GBytes* bytes = g_bytes_new(answer->body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, answer->media_type.c_str());
        if (answer->policy) {
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        answer->policy->c_str());
            webkit_uri_scheme_response_set_http_headers(response, headers);
        }
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    GtkApplication* application_;
    Options options_;
    std::string token_;
    App* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string label_;
    std::string page_uri_;  // the page the window opened with
    // When the page was last loaded again after its web process ended.
    std::optional<std::chrono::steady_clock::time_point> reloaded_at_;
    std::atomic<std::uint64_t> generation_ = 0;
    // Events for the page, handed over together on the loop's next turn.
    std::mutex pending_mutex_;
    std::deque<PageItem> pending_;  // a flush is queued on the GTK thread while not empty
    std::atomic<int> exit_code_ = 0;
    std::atomic<bool> loop_running_ = false;
    std::function<void()> begin_exit_;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* line) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> out(argv, argv + argc);
    g_strfreev(argv);
    return out;
}

// What a closing instance answers a second start: that start then waits for it to be gone.
constexpr int closing_status = 75;
// How long a second start waits for a closing instance to be gone.
constexpr auto closing_wait = std::chrono::seconds(30);
// How long the end of the run waits for the bus to take back the application's name.
constexpr int release_name_ms = 1000;

// The application's name on the session bus, given back by `release` once the frame has ended.
// GLib gives it back on its own without waiting, and the bus takes it back by itself only when
// the connection closes, which the kernel holds up while a thread of this process waits in a
// drive that doesn't answer (its call taken by the drive's daemon and not yet answered): until
// then a second start would wait in vain for this process to answer or be gone, and fail.
class BusName {
  public:
    // Taken while the application is registered: its run lets go of the registration.
    explicit BusName(GApplication* application) {
        const char* id = g_application_get_application_id(application);
        if (g_application_get_is_registered(application) && id != nullptr) {
            bus_ = g_application_get_dbus_connection(application);
            name_ = id;
        }
        if (bus_ != nullptr) {
            g_object_ref(bus_);
        }
    }
    ~BusName() {
        if (bus_ != nullptr) {
            g_object_unref(bus_);
        }
    }
    BusName(const BusName&) = delete;
    BusName& operator=(const BusName&) = delete;

    void release() {
        if (bus_ == nullptr) {
            return;  // not on a bus: there is no name to give back
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, release_name_ms, nullptr, nullptr);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }

  private:
    GDBusConnection* bus_ = nullptr;
    std::string name_;
};

struct RunState {
    GtkApplication* application = nullptr;
    GtkHost* host = nullptr;
    std::unique_ptr<App>* app = nullptr;
    bool started = false;
    bool exiting = false;  // on the GTK thread only
    std::thread ending;    // delivers the exit event and ends the frame
    int status = 0;
};

// On the GTK thread: the exit event and the end of the frame run on a thread of their own
// while the loop goes on, answering second starts and keeping the application's name on the
// bus; the loop ends once the frame is gone.
void begin_exit(RunState& state) {
    if (state.exiting) {
        return;
    }
    state.exiting = true;
    state.host->attach(nullptr);
    App* app = state.app->get();
    try {
        state.ending = std::thread([&state, app] {
            app->shutdown();
            state.app->reset();
            on_gtk_thread([&state] {
                state.ending.join();
                g_application_quit(G_APPLICATION(state.application));
            });
        });
    } catch (const std::system_error&) {
        g_application_quit(G_APPLICATION(state.application));  // the exit runs after the loop
    }
}

// A primary instance: the frame's whole run.
int run_primary(GtkApplication* application, int argc, char** argv, const Options& options,
                const BuildApp& build) {
    GtkHost host(application, options);
    auto app = build(host);
    if (!app) {
        std::fprintf(stderr, "error while running Tovrin Launcher: %s\n", app.error().c_str());
        g_object_unref(application);
        return 1;
    }
    host.attach(app->get());
    RunState state;
    state.application = application;
    state.host = &host;
    state.app = &*app;
    host.on_exit([&state] { begin_exit(state); });
    g_signal_connect(
        application, "command-line",
        G_CALLBACK(+[](GApplication* gapp, GApplicationCommandLine* line, gpointer data) -> int {
            auto* run = static_cast<RunState*>(data);
            if (run->exiting) {
                return closing_status;  // the second start waits for this process to end
            }
            if (!run->started) {
                run->started = true;
                // The window's close, not the count of windows, ends the loop.
                g_application_hold(gapp);
                if (auto ready = (*run->app)->ready(); !ready) {
                    std::fprintf(stderr, "%s\n", ready.error().c_str());
                    run->status = 1;
                    g_application_quit(gapp);
                }
                return 0;
            }
            const gchar* cwd = g_application_command_line_get_cwd(line);
            (*run->app)->second_instance(arguments_of(line), cwd != nullptr ? cwd : "");
            return 0;
        }),
        &state);
    // SIGINT and SIGTERM end the program as closing the window does: exit hooks run first.
    std::vector<guint> signal_sources;
    for (int signal : {SIGINT, SIGTERM}) {
        signal_sources.push_back(g_unix_signal_add(
            signal,
            +[](gpointer self) -> gboolean {
                static_cast<GtkHost*>(self)->request_exit(0);
                return G_SOURCE_REMOVE;
            },
            &host));
    }
    BusName bus_name(G_APPLICATION(application));
    host.set_loop_running(true);
    const int loop_status = g_application_run(G_APPLICATION(application), argc, argv);
    host.set_loop_running(false);
    for (guint source : signal_sources) {
        // A source that fired is gone already.
        if (GSource* pending = g_main_context_find_source_by_id(nullptr, source)) {
            g_source_destroy(pending);
        }
    }
    if (state.ending.joinable()) {
        state.ending.join();
    }
    if (*app) {
        // Not ended on the way (a failed setup): the exit event now.
        host.attach(nullptr);
        (*app)->shutdown();
        app->reset();
    }
    bus_name.release();
    g_object_unref(application);
    if (state.status != 0) {
        return state.status;
    }
    return loop_status != 0 ? loop_status : host.exit_code();
}

}  // namespace

namespace {

// One argument of an Exec value: in double quotes, `"`, `` ` ``, `$` and `\` take a backslash,
// and a literal `%` is written `%%` so that it is not read as a field code.
std::string exec_argument(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::string desktop_exec_line(const std::string& program) {
    // GLib takes an entry only when the program its Exec names first exists, and looks for it
    // before reading `%%` back as `%`; so a program whose path holds a `%` is started through
    // /bin/sh, which the entry names first instead.
    std::string value;
    if (program.find('%') != std::string::npos) {
        value = "/bin/sh -c " + exec_argument(R"(exec "$0" "$@")") + " ";
    }
    value += exec_argument(program);
    value += " %u";
    // The entry's string rules: every backslash doubled, and the control characters a value
    // cannot hold written as escapes.
    std::string escaped;
    for (char c : value) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string link_handler_entry(const std::filesystem::path& program, std::string_view scheme) {
    std::string text =
        "[Desktop Entry]\nType=Application\nName=Tovrin Launcher\nNoDisplay=true\nExec=";
    text += desktop_exec_line(program.string());
    text += "\nMimeType=x-scheme-handler/";
    text += scheme;
    text += ";\n";
    return text;
}

std::expected<void, std::string> register_link_handler(const std::string& application_id,
                                                       std::string_view scheme,
                                                       const std::filesystem::path& program) {
    const char* data = g_get_user_data_dir();
    if (data == nullptr || program.empty()) {
        return std::unexpected("no program path or data folder");
    }
    const fs::path entry =
        fs::path(data) / "applications" / (application_id + "-url-handler.desktop");
    std::string mime = "x-scheme-handler/";
    mime += scheme;
    const std::string text = link_handler_entry(program, scheme);
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    // Replaced whole but not flushed to disk: this runs on the window's thread before the
    // window exists, a flush can take a large part of a second on a busy disk, and every
    // start writes the entry again.
    GError* write_error = nullptr;
    if (!g_file_set_contents_full(entry.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &write_error)) {
        std::string message = write_error != nullptr ? write_error->message : "not written";
        g_clear_error(&write_error);
        return std::unexpected(std::move(message));
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) {
        return std::unexpected("the desktop entry could not be read back");
    }
    GError* error = nullptr;
    const bool made_default =
        g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &error);
    g_object_unref(info);
    if (!made_default) {
        std::string message = error != nullptr ? error->message : "refused";
        g_clear_error(&error);
        return std::unexpected(std::move(message));
    }
    return {};
}

int run(int argc, char** argv, const Options& options, const BuildApp& build) {
    // Without a GPU, WebKit's compositing runs on a software OpenGL renderer, which costs most of
    // a second before the first paint and more per frame than drawing on the CPU. Set before
    // the toolkit or the app starts a thread; the web processes inherit it; a value the user
    // set stays.
    if (!has_gpu_render_node()) {
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + closing_wait;
    for (;;) {
        GtkApplication* application =
            gtk_application_new(options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        GError* error = nullptr;
        // Without a session bus the application is simply not unique: it runs alone.
        if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
            g_clear_error(&error);
        }
        if (!g_application_get_is_remote(G_APPLICATION(application))) {
            return run_primary(application, argc, argv, options, build);
        }
        const int status = g_application_run(G_APPLICATION(application), argc, argv);
        g_object_unref(application);
        if (status == 0) {
            return 0;
        }
        // The running instance answers 0, or 75 while it closes. Anything else is a call that
        // failed (GLib has said why): an instance that ended or stopped its loop while it
        // answered. Either way it is on its way out: start as the first once it is gone.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "Tovrin Launcher is still closing; start it again later.\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace shell::gtk
