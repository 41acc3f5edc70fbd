// The page contract as types: a command's declaration (its name, how it runs, the record of its
// arguments, the type of its answer) and a plugin's list of declarations. The frame decodes the
// argument record from a call; the page's types are generated from the same declarations.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/codec.h"
#include "json/record.h"
#include "shell/reply.h"

namespace shell {

enum class Mode {
    at_once,  // answered on the serial command thread
    waiting,  // runs on the task pool, any number at once
};

// The argument record of a command that takes none.
struct NoArgs {
    bool operator==(const NoArgs&) const = default;
};

// The answer of every plugin's `ping`.
struct Ping {
    std::string area;
    std::string version;
    bool operator==(const Ping&) const = default;
};

// Whether a record argument may come in the array form its reader also takes.
enum class RecordForm {
    object_or_array,
    object_only,  // the array form is refused as a value of the wrong type
};

// One command: `Args` is a declared record whose fields are the call's named arguments (a
// required field a required key, an optional one a key that may be absent or null); `Result`
// is what a success answers, `void` for null.
template <json::DeclaredRecord Args, class Result>
struct Command {
    using Arguments = Args;
    using Answer = Result;

    std::string_view name;
    Mode mode = Mode::at_once;
    RecordForm records = RecordForm::object_or_array;
};

// What a body of a command declared with `Result` gives: that result, or a Failure. A body
// that answers another type does not compile.
template <class Result>
class Answer {
  public:
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Failure> && std::constructible_from<Result, T&&>)
        Answer(T&& result)
        : reply_(Reply::value(Result(std::forward<T>(result)))) {}
    Answer(Failure failure) : reply_(std::move(failure)) {}

    // The result as text its own writer made (a long list written without building a value
    // first); the writer must be the declared record's.
    static Answer written(std::string json) { return Answer(Reply{true, std::move(json)}); }

    Reply reply() && { return std::move(reply_); }

  private:
    explicit Answer(Reply reply) : reply_(std::move(reply)) {}

    Reply reply_;
};

// The success of a command whose result is `void` (answered as null).
struct Done {};
inline constexpr Done done{};

template <>
class Answer<void> {
  public:
    Answer(Done) : reply_(Reply::null()) {}
    Answer(Failure failure) : reply_(std::move(failure)) {}

    Reply reply() && { return std::move(reply_); }

  private:
    Reply reply_;
};

// The answer of a call's result: its value, or its error as the page's {code, message}.
template <class T, class E>
Answer<T> answer_of(std::expected<T, E> result) {
    if (!result) {
        return Reply::command_error(result.error());
    }
    if constexpr (std::is_void_v<T>) {
        return done;
    } else {
        return std::move(*result);
    }
}

// A plugin's name and every command it serves, in the order it declares them.
template <class... Commands>
struct PluginContract {
    std::string_view name;
    json::FieldList<Commands...> commands;

    constexpr PluginContract(std::string_view plugin, Commands... declared)
        : name(plugin), commands(declared...) {}

    // Calls `visit(command)` for each declaration in order.
    template <class Visit>
    constexpr void for_each(Visit&& visit) const {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (visit(json::get<I>(commands)), ...);
        }
        (std::index_sequence_for<Commands...>{});
    }
};

}  // namespace shell

template <>
inline constexpr auto json::record<shell::NoArgs> = json::Record{"NoArgs"};

template <>
inline constexpr auto json::record<shell::Ping> =
    json::Record{"Ping", json::required("area", &shell::Ping::area),
                 json::required("version", &shell::Ping::version)};

// Defined once, in the frame: every plugin's ping answers with it.
extern template struct json::RecordCodec<shell::Ping>;
