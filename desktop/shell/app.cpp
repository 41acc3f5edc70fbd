/*
 * Carries calls and events between the page and the native plugins. A page message passes from
 * `invoke_page` to `invoke`, which asks the access list, and on to `route`, which answers event
 * commands itself and queues the others on the single command thread. There the plugin's
 * `CommandTable` handler runs the body at once or hands it to the task pool, and the answer
 * returns through the call's `Responder`. Native and page listeners share one mutex and one id
 * counter. `AppBuilder::build` starts the plugins, `ready` comes next, and `shutdown` ends the
 * threads.
 */
#include "shell/app.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/codec.h"
#include "json/enumeration.h"
#include "json/record_codec.h"
#include "net/url.h"
#include "shell/page_call.h"

template struct json::RecordCodec<shell::Ping>;

namespace shell {
namespace {

// Whom a page listener hears. The page has one window, so the shell delivers every event to
// every listener: "Any" is the only target it serves.
enum class TargetKind { any };
struct EventTarget {
    TargetKind kind = TargetKind::any;
};

}  // namespace
}  // namespace shell

template <>
inline constexpr auto json::enumeration<shell::TargetKind> =
    json::closed_enum<shell::TargetKind>("TargetKind", {"Any"});
// Only the object form {"kind":"Any"} reads; the array form ["Any"] is refused.
template <>
inline constexpr auto json::record<shell::EventTarget> =
    json::Record{"EventTarget", json::required("kind", &shell::EventTarget::kind)}
        .refusing_array_form();

namespace shell {
namespace {

// Event names the page may use: the same alphabet the host's own events use.
bool is_valid_event_name(std::string_view name) {
    // `all_of` is true for an empty range, so the empty name needs its own test.
    // "settings:changed" passes, while "no spaces" fails at the space.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// The argument a page callback receives for one event: {event, id, payload}.
std::string event_argument(std::string_view event, std::uint64_t id,
                           std::string_view payload_json) {
    // The name is written as a JSON string, but the payload is pasted in unchanged, so it must
    // already be valid JSON. Event "note" with id 3 and payload {"a":1} gives
    // {"event":"note","id":3,"payload":{"a":1}}.
    std::string out = R"({"event":)";
    out += json::write(std::string(event));
    out += R"(,"id":)";
    out += std::to_string(id);
    out += R"(,"payload":)";
    out += payload_json;
    out += '}';
    return out;
}

}  // namespace

// `serial_` has one thread, which is what keeps plugin handlers and hooks running one at a time in
// the order they were posted.
App::App(AppContext context, Host& host, std::vector<Plugin> plugins, SetupStep setup,
         SecondInstance second_instance, PoolSizes pools)
    : context_(std::move(context)),
      host_(host),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      second_instance_(std::move(second_instance)),
      blocking_("blocking", pools.blocking),
      tasks_("command-task", pools.tasks),
      serial_("command", 1) {}

// Queued jobs capture `this`, so the threads have to be stopped while the members still exist.
// After an explicit `shutdown` this does nothing.
App::~App() {
    shutdown();
}

// Runs the setups on the caller's thread in registration order. The first failure ends the loop,
// so later plugins are not set up.
std::expected<void, std::string> App::start_plugins() {
    for (Plugin& plugin : plugins_) {
        if (plugin.setup) {
            auto started = plugin.setup(*this);
            if (!started) {
                return std::unexpected(
                    fmt::format("plugin {} failed to start: {}", plugin.name, started.error()));
            }
        }
    }
    return {};
}

// The application's setup runs first, on the caller's thread, and its failure leaves the ready
// hooks unposted. The hooks are only queued here, so they may still be running after this returns.
std::expected<void, std::string> App::ready() {
    if (setup_) {
        auto done = setup_(*this);
        if (!done) {
            return std::unexpected(fmt::format("Failed to setup app: {}", done.error()));
        }
    }
    run_hooks(RunEvent::ready);
    return {};
}

void App::run_hooks(RunEvent event) {
    for (Plugin& plugin : plugins_) {
        if (plugin.hook) {
            // The job holds a reference into `plugins_`, so that vector must not grow or shrink
            // once the app is built.
            serial_.post([this, &plugin, event] { plugin.hook(*this, event); });
        }
    }
}

void App::shutdown() {
    {
        // The flag is set under the lock, but the lock is released before the stopping starts. A
        // second caller therefore returns at once, even while the first is still stopping the
        // threads.
        std::lock_guard lock(lifecycle_mutex_);
        if (shut_down_) {
            return;
        }
        shut_down_ = true;
    }
    // First, so that the hooks' waits for running work end quickly.
    stop_.request_stop();
    // The exit hooks have to be queued before `serial_` stops, or they would not run. The pools
    // stop after it, so a hook can still hand them work.
    run_hooks(RunEvent::exit);
    serial_.stop();
    tasks_.stop();
    blocking_.stop();
}

void App::invoke(std::string_view identifier, json::Value args, const CallOrigin& origin,
                 Responder responder) {
    // The access check comes before the split, so a malformed identifier such as "demo|ping" is
    // answered with the access refusal, not with "not found".
    if (auto allowed = context_.access.check(identifier, origin); !allowed) {
        responder.answer(Reply::text_error(allowed.error()));
        return;
    }
    auto id = split_identifier(identifier);
    if (!id) {
        responder.answer(Reply::text_error(id.error()));
        return;
    }
    route(id->plugin, id->command, std::move(args), std::move(responder));
}

void App::invoke_page(std::string_view message, std::string window, bool app_page,
                      std::string_view session_token, Responder::Deliver deliver) {
    auto call = read_page_call(message);
    if (!call) {
        // Without a readable call there is no identifier, so the responder gets a general name.
        Responder("command call", std::move(deliver)).answer(Reply::text_error(call.error()));
        return;
    }
    // An empty session token matches no call, not even one whose own token is empty. A false flag
    // here makes `check` refuse the call.
    const CallOrigin origin{std::move(window), app_page,
                            !session_token.empty() && call->token == session_token};
    Responder responder(call->identifier, std::move(deliver));
    invoke(call->identifier, std::move(call->args), origin, std::move(responder));
}

void App::route(std::string_view plugin_name, std::string_view command, json::Value args,
                Responder responder) {
    // Event commands are answered on the calling thread and skip the command queue, so a `listen`
    // is in force by the time `invoke` returns.
    if (plugin_name == "event") {
        responder.answer(event_command(command, args));
        return;
    }
    // A plugin registered without a handler counts as absent here, even if its name matches.
    const auto plugin = std::find_if(plugins_.begin(), plugins_.end(), [&](const Plugin& p) {
        return p.name == plugin_name && p.handler;
    });
    if (plugin == plugins_.end()) {
        // Listed for the page by the shell's own permission sets, but not served here.
        responder.answer(Reply::text_error(
            fmt::format("Command plugin:{}|{} is not supported", plugin_name, command)));
        return;
    }
    // The name is copied because the view may not outlive this call, while the handler is
    // referenced inside `plugins_`. The responder is copied into the invocation, so one is left to
    // answer with if the handler returns false, meaning it does not know the command.
    serial_.post([this, &handler = plugin->handler, command = std::string(command),
                  args = std::move(args), responder]() mutable {
        Invocation call{*this, command, std::move(args), responder};
        if (!handler(call)) {
            responder.answer(Reply::text_error(fmt::format("Command {} not found", command)));
        }
    });
}

Reply App::event_command(std::string_view command, const json::Value& args) {
    Request request(*this, std::string(command), args);
    // The event name is read and checked before the command is looked at, so a bad name is the
    // error reported even for an unknown event command.
    auto event = request.arg<std::string>("event");
    if (!event) {
        return event.error();
    }
    if (!is_valid_event_name(*event)) {
        return Reply::text_error(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    if (command == "listen") {
        // The target is only validated and then dropped, as there is just one kind. A `listen`
        // without it is still refused.
        if (auto target = request.arg<EventTarget>("target"); !target) {
            return target.error();
        }
        auto handler = request.arg<std::uint32_t>("handler");
        if (!handler) {
            return handler.error();
        }
        std::lock_guard lock(listeners_mutex_);
        const std::uint64_t id = next_listener_id_++;
        page_listeners_[*event].push_back(PageListener{id, *handler});
        return Reply::value(id);
    }
    if (command == "unlisten") {
        auto event_id = request.arg<std::uint64_t>("eventId");
        if (!event_id) {
            return event_id.error();
        }
        std::lock_guard lock(listeners_mutex_);
        if (auto found = page_listeners_.find(*event); found != page_listeners_.end()) {
            // An id that is not registered under this event removes nothing, and the page still
            // gets null.
            std::erase_if(found->second, [&](const PageListener& l) { return l.id == *event_id; });
        }
        return Reply::null();
    }
    if (command == "emit" || command == "emit_to") {
        // Events a page emits reach the page's listeners only, never native code.
        const json::Value* payload = request.find("payload");
        // An emit without a payload reaches the listeners with null.
        emit_to_page(*event, payload != nullptr ? json::write(*payload) : "null");
        return Reply::null();
    }
    return Reply::text_error(fmt::format("Command {} not found", command));
}

std::expected<void, std::string> App::emit(std::string_view event, std::string_view payload_json) {
    // The callbacks are copied under the lock and called after it is released, so a callback may
    // itself call `listen` or `unlisten` without blocking on the mutex. One removed meanwhile can
    // still get this event. Native listeners run on the emitting thread, before the page is told.
    std::vector<std::function<void(std::string_view)>> natives;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const NativeListener& listener : native_listeners_) {
            if (listener.event == event) {
                natives.push_back(listener.fn);
            }
        }
    }
    for (const auto& fn : natives) {
        fn(payload_json);
    }
    emit_to_page(event, payload_json);
    return {};
}

void App::emit_to_page(std::string_view event, std::string_view payload_json) {
    // Copied for the same reason: the host is called without the lock held.
    std::vector<PageListener> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        if (auto found = page_listeners_.find(event); found != page_listeners_.end()) {
            targets = found->second;
        }
    }
    for (const PageListener& listener : targets) {
        host_.call_page_callback(listener.handler,
                                 event_argument(event, listener.id, payload_json));
    }
}

std::uint64_t App::listen(std::string event, std::function<void(std::string_view)> fn) {
    std::lock_guard lock(listeners_mutex_);
    // Page and native listeners draw from the same counter, so an id belongs to one listener only.
    const std::uint64_t id = next_listener_id_++;
    native_listeners_.push_back(NativeListener{id, std::move(event), std::move(fn)});
    return id;
}

void App::unlisten(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(native_listeners_, [&](const NativeListener& l) { return l.id == id; });
}

void App::page_loaded() {
    std::lock_guard lock(listeners_mutex_);
    // The callback numbers belong to the page that was replaced, so they are dropped on each load.
    // Native listeners stay.
    page_listeners_.clear();
}

void App::second_instance(std::vector<std::string> argv, std::string working_dir) {
    // The deep-link service announces a second start whose only argument is one of its links.
    if (argv.size() == 2 && is_acceptable_link(argv[1])) {
        if (auto url = net::parse_any_url(argv[1])) {
            const auto& schemes = context_.deep_link_schemes;
            if (std::find(schemes.begin(), schemes.end(), url->scheme) != schemes.end()) {
                emit(deep_link_event, json::write(std::vector<std::string>{url->href}));
            }
        }
    }
    // The callback gets every second start, whether or not a link was announced, and always after
    // the announcement.
    if (second_instance_) {
        second_instance_(*this, std::move(argv), std::move(working_dir));
    }
}

bool is_acceptable_link(std::string_view link) {
    return link.size() <= max_link_bytes && std::none_of(link.begin(), link.end(), [](char c) {
               // Plain char may be signed. Byte 0xC3 of a UTF-8 letter would then be -61 and count
               // as a control character; the cast makes it 195.
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7F;
           });
}

// ---- Request and CommandTable ----

const json::Value* Request::find(std::string_view key) const {
    // Arguments that are not an object act as if every key were missing, so a command given [1]
    // reports its first required key.
    if (!args_.is_object()) {
        return nullptr;
    }
    return args_.as_object().find(key);
}

std::stop_token Request::stop_token() const {
    return app_.stop_token();
}

Failure Request::missing_state(std::string_view name) const {
    return Reply::text_error(
        fmt::format("state `{}` is not registered yet for command `{}`", name, command_));
}

// Adding a name again replaces the earlier command. Exactly one of body and arrival is filled, and
// the handler chooses its path by testing `arrival`.
CommandTable& CommandTable::add(std::string name, Mode mode, Body body) {
    commands_->insert_or_assign(std::move(name), Command{mode, std::move(body), {}});
    return *this;
}

CommandTable& CommandTable::add(std::string name, Mode mode, Arrival arrival) {
    commands_->insert_or_assign(std::move(name), Command{mode, {}, std::move(arrival)});
    return *this;
}

// A named callable rather than a lambda, so that `of` can find the table behind a handler.
struct CommandTable::Handler {
    // The map is shared with the table, not copied, so a later `add` shows here too. Nothing locks
    // it, so commands must be added before calls arrive.
    std::shared_ptr<std::map<std::string, Command, std::less<>>> commands;

    bool operator()(Invocation& call) const {
        const auto found = commands->find(call.command);
        if (found == commands->end()) {
            return false;
        }
        const Command& command = found->second;
        // A command run at once occupies the command thread and holds up the calls behind it.
        // Other commands go to the task pool; if that refuses the job, the answer is given here,
        // as the body will not run.
        auto dispatch = [&](auto run) {
            if (command.mode == Mode::at_once) {
                run();
            } else if (!call.app.tasks().post(std::move(run))) {
                call.responder.answer(Reply::text_error("the launcher is shutting down"));
            }
        };
        if (command.arrival) {
            // Here, in the order the calls came; the body it gives runs as the mode says.
            auto request = std::make_shared<Request>(call.app, call.command, std::move(call.args));
            // The capture calls `arrival` while the closure is being built, on this thread; only
            // `body` waits for the pool. The request is shared because it is needed again after
            // this function has returned.
            dispatch([body = command.arrival(*request), request,
                      responder = call.responder]() mutable { responder.answer(body(*request)); });
            return true;
        }
        // The body is captured by reference: it lives in the shared map, which the plugin's
        // handler keeps alive.
        dispatch([&body = command.body, &app = call.app, name = call.command,
                  args = std::move(call.args), responder = call.responder]() mutable {
            Request request(app, std::move(name), std::move(args));
            responder.answer(body(request));
        });
        return true;
    }
};

std::function<bool(Invocation&)> CommandTable::handler() const {
    return Handler{commands_};
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, command] : *commands_) {
        out.push_back(name);
    }
    return out;
}

std::optional<CommandTable> CommandTable::of(const std::function<bool(Invocation&)>& handler) {
    // `target` gives null for an empty function or any other callable, which becomes an empty
    // result. A table that is found shares its map with the handler.
    const auto* table_handler = handler.target<Handler>();
    if (table_handler == nullptr) {
        return std::nullopt;
    }
    CommandTable table;
    table.commands_ = table_handler->commands;
    return table;
}

std::function<Ping(Request&)> ping_body(std::string area) {
    // A body can be called many times, so each Ping gets a copy of `area`.
    return [area = std::move(area)](Request&) { return Ping{area, std::string(plugin_version)}; };
}

// ---- AppBuilder ----

AppBuilder& AppBuilder::single_instance(SecondInstance callback) {
    second_instance_ = std::move(callback);
    return *this;
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
    // The order of these calls is the order of setups and hooks.
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

AppBuilder& AppBuilder::pools(PoolSizes sizes) {
    pools_ = sizes;
    return *this;
}

// The plugins and callbacks are moved out, so a builder serves for one build. The host is used by
// reference and must outlive the app.
std::expected<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context, Host& host) {
    auto app = std::make_unique<App>(std::move(context), host, std::move(plugins_),
                                     std::move(setup_), std::move(second_instance_), pools_);
    // On failure the app is destroyed on return, and its destructor runs the exit hooks of all
    // plugins, including those whose setup was not reached.
    if (auto started = app->start_plugins(); !started) {
        return std::unexpected(std::move(started.error()));
    }
    return app;
}

}  // namespace shell
