// Enumerations declared as tables of texts, in declaration order.
//
//   enum class GameChannel { stable, beta, internal };
//   template <> inline constexpr auto json::enumeration<GameChannel> =
//       json::closed_enum<GameChannel>("GameChannel", {"stable", "beta", "internal"});
//
// A closed enumeration refuses an unknown text with the unknown-variant message; an open one
// reads it as its catch-all value. Both read a string, or an object whose one key is the text
// and whose value is null; both are written as the text. The table must name every value of
// the enumeration, in order: a table of another length does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/codec.h"

namespace json {

template <class E, std::size_t N>
struct Enumeration {
    std::string_view name;
    std::array<std::string_view, N> texts;
    std::optional<E> catch_all;  // open enumerations only
};

struct NotAnEnumeration {};

template <class E>
inline constexpr auto enumeration = NotAnEnumeration{};

template <class E>
concept DeclaredEnumeration = std::is_enum_v<E> &&
    !std::is_same_v<std::remove_cvref_t<decltype(enumeration<E>)>, NotAnEnumeration>;

namespace detail {

// Whether V is one of its enumeration's named values. The compilers write a value in a
// function's signature as its enumerator's name, or as a cast, "(E)3", when it has none.
template <auto V>
constexpr bool names_an_enumerator() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr std::size_t at = signature.rfind("V = ");
    static_assert(at != std::string_view::npos, "unknown signature form");
    constexpr std::string_view value =
        signature.substr(at + 4, signature.find_first_of("];", at) - (at + 4));
    const std::size_t close = value.rfind(')');
    if (value.empty() || value.front() != '(' || close == std::string_view::npos) {
        return true;
    }
    // "(anonymous namespace)::E::a" is a name; "((anonymous namespace)::E)3" a cast.
    std::string_view number = value.substr(close + 1);
    if (!number.empty() && number.front() == '-') {
        number.remove_prefix(1);
    }
    if (number.empty()) {
        return true;
    }
    for (char c : number) {
        if (c < '0' || c > '9') {
            return true;
        }
    }
    return false;
}

// Whether the values 0..N-1 of E are named and N is not: E has exactly N values, in order.
template <class E, std::size_t N>
constexpr bool has_exactly_values() {
    static_assert(std::is_scoped_enum_v<E>, "declared enumerations are scoped");
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (names_an_enumerator<static_cast<E>(I)>() && ...) &&
               !names_an_enumerator<static_cast<E>(N)>();
    }
    (std::make_index_sequence<N>{});
}

// An enumeration's table without its type, for the reading code in enumeration.cpp.
struct EnumTable {
    std::span<const std::string_view> texts;
    std::optional<std::size_t> catch_all;
};

std::expected<std::size_t, std::string> enum_index(const EnumTable& table, std::string_view text);
bool read_enum(Reader& r, const EnumTable& table, std::size_t& index);
bool read_enum_value(const Value& v, const EnumTable& table, std::size_t& index, ValueErrors& e);

}  // namespace detail

template <class E, std::size_t N>
constexpr Enumeration<E, N> closed_enum(std::string_view name, const std::string_view (&texts)[N]) {
    static_assert(detail::has_exactly_values<E, N>(),
                  "the table names each value of the enumeration once, in declaration order");
    Enumeration<E, N> e{name, {}, std::nullopt};
    for (std::size_t i = 0; i < N; ++i) {
        e.texts[i] = texts[i];
    }
    return e;
}

template <class E, std::size_t N>
constexpr Enumeration<E, N> open_enum(std::string_view name, const std::string_view (&texts)[N],
                                      E catch_all) {
    Enumeration<E, N> e = closed_enum<E, N>(name, texts);
    e.catch_all = catch_all;
    return e;
}

template <DeclaredEnumeration E>
constexpr std::string_view enum_text(E value) {
    return enumeration<E>.texts[static_cast<std::size_t>(value)];
}

namespace detail {

template <DeclaredEnumeration E>
EnumTable enum_table() {
    const auto& table = enumeration<E>;
    return {table.texts,
            table.catch_all ? std::optional<std::size_t>(static_cast<std::size_t>(*table.catch_all))
                            : std::nullopt};
}

}  // namespace detail

// The value whose text equals `text` byte for byte; the catch-all, or the unknown-variant
// message, otherwise.
template <DeclaredEnumeration E>
std::expected<E, std::string> enum_variant(std::string_view text) {
    auto index = detail::enum_index(detail::enum_table<E>(), text);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return static_cast<E>(*index);
}

template <DeclaredEnumeration E>
std::expected<E, Error> enum_from_text(std::string_view text) {
    auto v = enum_variant<E>(text);
    if (!v) {
        return std::unexpected(Error(std::move(v.error())));
    }
    return *v;
}

template <DeclaredEnumeration E>
struct Codec<E> {
    static bool read(Reader& r, E& out) {
        std::size_t index = 0;
        if (!detail::read_enum(r, detail::enum_table<E>(), index)) {
            return false;
        }
        out = static_cast<E>(index);
        return true;
    }
    static bool read_value(const Value& v, E& out, ValueErrors& e) {
        std::size_t index = 0;
        if (!detail::read_enum_value(v, detail::enum_table<E>(), index, e)) {
            return false;
        }
        out = static_cast<E>(index);
        return true;
    }
    static void write(Writer& w, E v) { w.string(enum_text(v)); }
    static Value to_value(E v) { return Value(enum_text(v)); }
};

}  // namespace json
