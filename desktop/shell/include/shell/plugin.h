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
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/codec.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "shell/contract.h"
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
    std::expected<T, Failure> arg(std::string_view key) const {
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
    std::expected<T, Failure> object_arg(std::string_view key) const {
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
    std::expected<std::optional<T>, Failure> optional_arg(std::string_view key) const {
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

    // The declared argument record, read key by key in declaration order: a required field as
    // `arg`, an optional one as `optional_arg`; with `object_only`, a record field as
    // `object_arg`. The first key that fails gives the answer.
    template <json::DeclaredRecord Args>
    std::expected<Args, Failure> args(RecordForm records) const;

    // The value of an argument exactly as sent, or none.
    const json::Value* find(std::string_view key) const;

    // Shared state registered by type; `name` is how the refusal names it.
    template <class T>
    std::expected<std::shared_ptr<T>, Failure> state(std::string_view name) const;

  private:
    template <class Field, class Args>
    bool read_field(const Field& field, Args& out, RecordForm records,
                    std::optional<Failure>& failure) const;

    template <json::HasCodec T>
    std::expected<T, Failure> decode(std::string_view key, const json::Value& value) const {
        auto decoded = json::from_value<T>(value);
        if (!decoded) {
            return std::unexpected(invalid_arg(key, decoded.error().message()));
        }
        return std::move(*decoded);
    }

    // The frame's answer to an argument its reader refused with `reason`.
    Failure invalid_arg(std::string_view key, std::string_view reason) const {
        return Reply::text_error(
            fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
    }

    Failure missing_state(std::string_view name) const;

    App& app_;
    std::string command_;
    json::Value args_;
};

// A body of a command declared with `Args` and `Result`: it takes the request and the decoded
// argument record (or, without arguments, the request alone) and answers `Answer<Result>`.
template <class Body, class Args, class Result>
concept CommandBody = std::is_invocable_r_v<Answer<Result>, Body&, Request&, const Args&> ||
                      (std::is_same_v<Args, NoArgs> &&
                       std::is_invocable_r_v<Answer<Result>, Body&, Request&>);

class CommandTable {
  public:
    using Body = std::function<Reply(Request&)>;
    // Runs on the serial command thread as a call arrives, so in the order the calls came, and
    // gives the body that then runs as the command's mode says.
    using Arrival = std::function<Body(Request&)>;

    CommandTable& add(std::string name, Mode mode, Body body);
    CommandTable& add(std::string name, Mode mode, Arrival arrival);
    // A declared command: `body(request, args)` gets the decoded argument record (a command
    // without arguments may take the request alone); a call whose arguments do not decode is
    // answered with the frame's text and never reaches the body.
    template <class Args, class Result, class TypedBody>
    CommandTable& add(const shell::Command<Args, Result>& command, TypedBody body);
    // A declared command whose calls must take effect in the order they came, though its body
    // runs on the task pool: `arrive(request, args)` runs on the command thread as the call
    // arrives (it must not wait) and what it gives is handed to `body(request, args, arrived)`.
    // A call whose arguments do not decode is answered without either.
    template <class Args, class Result, class Arrive, class TypedBody>
    CommandTable& add(const shell::Command<Args, Result>& command, Arrive arrive, TypedBody body);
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
        Arrival arrival;  // when set, it gives the body
    };
    std::shared_ptr<std::map<std::string, Command, std::less<>>> commands_ =
        std::make_shared<std::map<std::string, Command, std::less<>>>();
};

template <class Field, class Args>
bool Request::read_field(const Field& field, Args& out, RecordForm records,
                         std::optional<Failure>& failure) const {
    using Member = typename Field::Member;
    static_assert(Field::presence != json::Presence::defaulted,
                  "an argument is required or optional");
    auto read = [&]() -> std::expected<Member, Failure> {
        if constexpr (Field::presence == json::Presence::optional) {
            return optional_arg<typename Member::value_type>(field.key);
        } else if constexpr (json::DeclaredRecord<Member>) {
            return records == RecordForm::object_only ? object_arg<Member>(field.key)
                                                      : arg<Member>(field.key);
        } else {
            return arg<Member>(field.key);
        }
    }();
    if (!read) {
        failure = std::move(read.error());
        return false;
    }
    out.*field.member = std::move(*read);
    return true;
}

template <json::DeclaredRecord Args>
std::expected<Args, Failure> Request::args(RecordForm records) const {
    constexpr const auto& fields = json::record<Args>.fields;
    using Fields = std::remove_cvref_t<decltype(fields)>;
    Args out{};
    std::optional<Failure> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(read_field(json::get<I>(fields), out, records, failure) && ...);
    }
    (std::make_index_sequence<Fields::size>{});
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    return out;
}

template <class Args, class Result, class TypedBody>
CommandTable& CommandTable::add(const shell::Command<Args, Result>& command, TypedBody body) {
    using Answered = Answer<Result>;
    static_assert(CommandBody<TypedBody, Args, Result>,
                  "a command body takes the request and its argument record and answers the "
                  "declared result or a Failure");
    constexpr bool takes_args = std::is_invocable_r_v<Answered, TypedBody&, Request&, const Args&>;
    return add(std::string(command.name), command.mode,
               [records = command.records, body = std::move(body)](Request& request) -> Reply {
                   auto args = request.args<Args>(records);
                   if (!args) {
                       return std::move(args.error());
                   }
                   if constexpr (takes_args) {
                       return Answered(body(request, *args)).reply();
                   } else {
                       return Answered(body(request)).reply();
                   }
               });
}

template <class Args, class Result, class Arrive, class TypedBody>
CommandTable& CommandTable::add(const shell::Command<Args, Result>& command, Arrive arrive,
                                TypedBody body) {
    using Answered = Answer<Result>;
    using Arrived = std::invoke_result_t<Arrive&, Request&, const Args&>;
    static_assert(std::is_invocable_r_v<Answered, TypedBody&, Request&, const Args&, Arrived&>,
                  "an ordered command's body takes the request, its argument record and what "
                  "its arrival gave, and answers the declared result or a Failure");
    return add(std::string(command.name), command.mode,
               Arrival([records = command.records, arrive = std::move(arrive),
                        body = std::move(body)](Request& request) mutable -> Body {
                   auto args = request.args<Args>(records);
                   if (!args) {
                       return [failure = std::move(args.error())](Request&) -> Reply {
                           return failure;
                       };
                   }
                   // Shared, so that the body stays copyable whatever the arrival gave.
                   auto arrived = std::make_shared<Arrived>(arrive(request, *args));
                   return [body, args = std::move(*args), arrived](Request& request) mutable {
                       return Answered(body(request, args, *arrived)).reply();
                   };
               }));
}

// The version every command plugin reports.
inline constexpr std::string_view plugin_version = "0.1.0";

// The `ping` body of a plugin: {"area": name, "version": "0.1.0"}.
std::function<Ping(Request&)> ping_body(std::string area);

}  // namespace shell
