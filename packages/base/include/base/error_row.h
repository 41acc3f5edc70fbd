// ErrorRow: one failure as the page sees it, declared once: its code, the name of its kind and
// its sentence. A text that carries data holds named holes ("network: {text}"); fill() puts the
// data in. The rows are also what the generated list of error codes prints, so a code or a
// sentence is written in exactly one place.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

struct ErrorRow {
    // Kebab-case, e.g. "not-found"; a pattern with holes when the code is made from data, e.g.
    // "{code}" for a code the server sent that is passed on unchanged.
    std::string_view code;
    // The kind's name in the code: a kind struct ("NotFound") or a row constant ("no_such_game").
    std::string_view kind;
    // The user's sentence, with a "{name}" hole for each piece of data.
    std::string_view sentence;

    constexpr bool operator==(const ErrorRow&) const = default;
};

// `pattern` with its holes replaced by `values`, in order. The values are copied as they are
// (a brace in a value is not a hole); a hole past the last value is left empty.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string text;
    text.reserve(pattern.size());
    const auto* value = values.begin();
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        const std::size_t close =
            open == std::string_view::npos ? open : pattern.find('}', open + 1);
        if (close == std::string_view::npos) {
            text.append(pattern.substr(at));
            break;
        }
        text.append(pattern.substr(at, open - at));
        if (value != values.end()) {
            text.append(*value++);
        }
        at = close + 1;
    }
    return text;
}

// The rows of one error type, for the generated list: the type's name and its rows in order.
struct ErrorSource {
    std::string_view type;
    std::span<const ErrorRow> rows;
};

}  // namespace base
