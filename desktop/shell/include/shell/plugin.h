// A plugin of the frame (name, command handler, setup step, run-event hook) and CommandTable,
// which builds a handler from named command bodies: it picks a command by its exact name,
// reads named arguments with the frame's exact failure texts and runs each body either at once
// on the serial command thread or, for a command that waits, on the task pool.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/codec.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "shell/reply.h"

namespace shell {

class App;

enum class RunEvent { ready, exit };

// One call as it reaches a plugin's handler.
struct Invocation {
    App& app;
    std::string command;
    json::Value args;  // the named arguments; an object unless the page sent something else
    Responder responder;
};

struct Plugin {
    std::string name;
    // True when the plugin takes the call (and answers it, now or later); false declines it.
    std::function<bool(Invocation&)> handler;
    std::function<std::expected<void, std::string>(App&)> setup;
    std::function<void(App&, RunEvent)> hook;
};

// What a command body reads its inputs from.
class Request {
  public:
    Request(App& app, std::string command, json::Value args)
        : app_(app), command_(std::move(command)), args_(std::move(args)) {}

    App& app() const { return app_; }
    const std::string& command() const { return command_; }
    // Requested at exit: a command that waits ends its wait and answers.
    std::stop_token stop_token() const;

    // A required argument: absent gives the missing-key text, unreadable the invalid-args one.
    template <json::HasCodec T>
    std::expected<T, Reply> arg(std::string_view key) const {
        const json::Value* value = find(key);
        if (value == nullptr) {
            return std::unexpected(Reply::text_error(
                fmt::format("command {} missing required key {}", command_, key)));
        }
        return decode<T>(key, *value);
    }

    // A required record argument in object form only: the array form, which record readers
    // also take, is refused as a value of the wrong type.
    template <json::DeclaredRecord T>
    std::expected<T, Reply> object_arg(std::string_view key) const {
        const json::Value* value = find(key);
        if (value != nullptr && value->is_array()) {
            return std::unexpected(
                invalid_arg(key, json::message::invalid_type(
                                     json::Found::sequence(),
                                     json::message::struct_expectation(json::record<T>.name))));
        }
        return arg<T>(key);
    }

    // An optional argument: absent or null give none.
    template <json::HasCodec T>
    std::expected<std::optional<T>, Reply> optional_arg(std::string_view key) const {
        const json::Value* value = find(key);
        if (value == nullptr || value->is_null()) {
            return std::optional<T>();
        }
        auto decoded = decode<T>(key, *value);
        if (!decoded) {
            return std::unexpected(std::move(decoded.error()));
        }
        return std::optional<T>(std::move(*decoded));
    }

    // The value of an argument exactly as sent, or none.
    const json::Value* find(std::string_view key) const;

    // Shared state registered by type; `name` is how the refusal names it.
    template <class T>
    std::expected<std::shared_ptr<T>, Reply> state(std::string_view name) const;

  private:
    template <json::HasCodec T>
    std::expected<T, Reply> decode(std::string_view key, const json::Value& value) const {
        auto decoded = json::from_value<T>(value);
        if (!decoded) {
            return std::unexpected(invalid_arg(key, decoded.error().message()));
        }
        return std::move(*decoded);
    }

    // The frame's answer to an argument its reader refused with `reason`.
    Reply invalid_arg(std::string_view key, std::string_view reason) const {
        return Reply::text_error(
            fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
    }

    Reply missing_state(std::string_view name) const;

    App& app_;
    std::string command_;
    json::Value args_;
};

enum class Mode {
    at_once,  // answered on the serial command thread
    waiting,  // runs on the task pool, any number at once
};

class CommandTable {
  public:
    using Body = std::function<Reply(Request&)>;

    CommandTable& add(std::string name, Mode mode, Body body);
    // The handler over this table: exact names only; an unknown name is declined.
    std::function<bool(Invocation&)> handler() const;

    // The command names, in byte order.
    std::vector<std::string> names() const;
    // The table behind a handler made by `handler()`; none for any other handler.
    static std::optional<CommandTable> of(const std::function<bool(Invocation&)>& handler);

  private:
    struct Handler;
    struct Command {
        Mode mode;
        Body body;
    };
    std::shared_ptr<std::map<std::string, Command, std::less<>>> commands_ =
        std::make_shared<std::map<std::string, Command, std::less<>>>();
};

// The version every command plugin reports.
inline constexpr std::string_view plugin_version = "0.1.0";

// The `ping` body of a plugin: {"area": name, "version": "0.1.0"}.
CommandTable::Body ping_body(std::string area);

}  // namespace shell
