// App: the running frame. It holds the plugins in registration order, the shared state by type,
// the access list, the event listeners of the page and of native code, the serial command
// thread, the task pool and the blocking pool; it routes page calls to plugins and events to
// listeners. It knows nothing about games: everything it does goes through plugins and a Host.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "shell/access.h"
#include "shell/assets.h"
#include "shell/host.h"
#include "shell/plugin.h"
#include "shell/reply.h"
#include "shell/state.h"
#include "shell/worker_pool.h"

namespace shell {

// Square RGBA pixels, row by row, in the program's read-only data.
struct Icon {
    std::span<const unsigned char> rgba;
    int size = 0;
};

// The built-in configuration the frame runs with.
struct AppContext {
    std::string product_name;
    std::string identifier;
    std::string version;
    AccessList access;
    std::vector<std::string> deep_link_schemes;
    AssetTable assets;  // the page's files
    Policy policy;      // the policy every HTML page is served under
    Icon window_icon;   // the icon of windows that set none of their own
};

// Links longer than this, or holding control characters, are never passed on: no page needs
// them, and they are a way to smuggle odd input into whatever handles the link.
inline constexpr std::size_t max_link_bytes = 2048;
bool is_acceptable_link(std::string_view link);

// The name of the deep-link service's in-process event; its payload is a JSON array of URLs.
inline constexpr std::string_view deep_link_event = "deep-link://new-url";

using SecondInstance =
    std::function<void(App&, std::vector<std::string> argv, std::string working_dir)>;
using SetupStep = std::function<std::expected<void, std::string>(App&)>;

struct PoolSizes {
    std::size_t tasks = 64;  // waiting commands block a thread each (a sign-in waits minutes)
    std::size_t blocking = 4;
};

class App {
  public:
    App(AppContext context, Host& host, std::vector<Plugin> plugins, SetupStep setup,
        SecondInstance second_instance, PoolSizes pools);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppContext& context() const { return context_; }
    const std::string& version() const { return context_.version; }
    Host& host() { return host_; }

    template <class T>
    bool manage(std::shared_ptr<T> object) {
        return state_.manage(std::move(object));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return state_.get<T>();
    }

    WorkerPool& tasks() { return tasks_; }
    WorkerPool& blocking() { return blocking_; }
    // Runs `job` on the serial command thread after everything queued there before it.
    bool post_serial(WorkerPool::Job job) { return serial_.post(std::move(job)); }

    // Runs the plugins' setup steps in registration order; the first failure is returned.
    std::expected<void, std::string> start_plugins();

    // The event loop is ready: runs the application's setup step on this thread, then queues
    // the ready hooks in registration order. A failed setup is "Failed to setup app: {}".
    std::expected<void, std::string> ready();

    // The exit event: asks every command and background job to stop (the stop token below),
    // runs the exit hooks in registration order on the serial thread and waits for them, then
    // stops the pools. Idempotent.
    void shutdown();

    // Requested when the exit event begins: every wait of a command, a hook's work or a job
    // on the pools ends at its next look at it, so that nothing holds the exit back.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // A call from a page: checked against the access list, then routed; answered exactly once.
    void invoke(std::string_view identifier, json::Value args, const CallOrigin& origin,
                Responder responder);

    // A call as the page's bridge posted it, a JSON text (see page_call.h), from the window
    // `window`. `app_page` says the page came from the embedded assets; `session_token` is the
    // token the host gave the bridge script of the top frame. A text that is too large or does
    // not read is refused before anything else is done with it.
    void invoke_page(std::string_view message, std::string window, bool app_page,
                     std::string_view session_token, Responder::Deliver deliver);

    // Emits an event to every listener (native ones and those of the page). Never blocks on the
    // page; the payload is a JSON text.
    std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json);

    // Subscribes native code to an event; the id removes it again.
    std::uint64_t listen(std::string event, std::function<void(std::string_view payload)> fn);
    void unlisten(std::uint64_t id);

    // The page was (re)loaded: its listeners are gone.
    void page_loaded();

    // A second start of the program handed over its arguments.
    void second_instance(std::vector<std::string> argv, std::string working_dir);

    // Ends the application with `code` (the exit event is delivered first).
    void exit(int code) { host_.request_exit(code); }

  private:
    struct PageListener {
        std::uint64_t id;
        std::uint32_t handler;
    };
    struct NativeListener {
        std::uint64_t id;
        std::string event;
        std::function<void(std::string_view)> fn;
    };

    void route(std::string_view plugin, std::string_view command, json::Value args,
               Responder responder);
    Reply event_command(std::string_view command, const json::Value& args);
    void emit_to_page(std::string_view event, std::string_view payload_json);
    void run_hooks(RunEvent event);

    AppContext context_;
    Host& host_;
    std::vector<Plugin> plugins_;
    SetupStep setup_;
    SecondInstance second_instance_;
    StateRegistry state_;

    std::mutex listeners_mutex_;
    std::map<std::string, std::vector<PageListener>, std::less<>> page_listeners_;
    std::vector<NativeListener> native_listeners_;
    std::uint64_t next_listener_id_ = 1;

    std::mutex lifecycle_mutex_;
    bool shut_down_ = false;
    std::stop_source stop_;

    // Declared last: stopped first, while everything their jobs use still exists.
    WorkerPool blocking_;
    WorkerPool tasks_;
    WorkerPool serial_;
};

// Builds the App: plugins in registration order, the application's setup step, and the
// second-start callback of the single-instance service.
class AppBuilder {
  public:
    AppBuilder& single_instance(SecondInstance callback);
    AppBuilder& plugin(Plugin plugin);
    AppBuilder& setup(SetupStep step);
    AppBuilder& pools(PoolSizes sizes);

    // The App, with every plugin's setup step run; or the first setup failure.
    std::expected<std::unique_ptr<App>, std::string> build(AppContext context, Host& host);

  private:
    std::vector<Plugin> plugins_;
    SetupStep setup_;
    SecondInstance second_instance_;
    PoolSizes pools_;
};

template <class T>
std::expected<std::shared_ptr<T>, Failure> Request::state(std::string_view name) const {
    if (auto object = app_.state<T>()) {
        return object;
    }
    return std::unexpected(missing_state(name));
}

}  // namespace shell
