// File-system paths in records: a std::filesystem::path is read and written as a JSON string
// holding the path's bytes, so a record can keep the path type its module works with and still
// give the text the page and the files see. The bytes of a path taken from the file system need
// not be UTF-8; `paths_are_utf8` tells a writer beforehand whether a value's paths are text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "json/record.h"
#include "json/utf8.h"

namespace json {

template <>
struct Codec<std::filesystem::path> {
    static constexpr std::string_view expected = Codec<std::string>::expected;
    static bool read(Reader& r, std::filesystem::path& out) {
        std::string text;
        if (!Codec<std::string>::read(r, text)) {
            return false;
        }
        out = std::move(text);
        return true;
    }
    static bool read_value(const Value& v, std::filesystem::path& out, ValueErrors& e) {
        std::string text;
        if (!Codec<std::string>::read_value(v, text, e)) {
            return false;
        }
        out = std::move(text);
        return true;
    }
    static void write(Writer& w, const std::filesystem::path& p) { w.string(p.native()); }
    static Value to_value(const std::filesystem::path& p) {
        return Value(std::string_view(p.native()));
    }
};

namespace detail {

// Every path a value holds, found through optionals, lists and declared records' fields;
// values of any other type hold none.
template <class T>
struct PathsOf {
    static bool utf8(const T&) { return true; }
};

template <>
struct PathsOf<std::filesystem::path> {
    static bool utf8(const std::filesystem::path& p) { return is_valid_utf8(p.native()); }
};

template <class T>
struct PathsOf<std::optional<T>> {
    static bool utf8(const std::optional<T>& v) { return !v || PathsOf<T>::utf8(*v); }
};

template <class T, class A>
struct PathsOf<std::vector<T, A>> {
    static bool utf8(const std::vector<T, A>& v) {
        return std::ranges::all_of(v, [](const T& item) { return PathsOf<T>::utf8(item); });
    }
};

template <DeclaredRecord T>
struct PathsOf<T> {
    static bool utf8(const T& v) {
        using Fields = std::remove_cvref_t<decltype(record<T>.fields)>;
        return fields_utf8(v, std::make_index_sequence<Fields::size>{});
    }
    template <std::size_t... I>
    static bool fields_utf8(const T& v, std::index_sequence<I...>) {
        return (field_utf8(v, get<I>(record<T>.fields)) && ...);
    }
    template <class F>
    static bool field_utf8(const T& v, const F& field) {
        if constexpr (requires { typename F::Member; }) {
            return PathsOf<typename F::Member>::utf8(v.*(field.member));
        } else {
            return true;  // unknown keys kept as values: text already
        }
    }
};

}  // namespace detail

// True when every path in `value` (directly, in optionals and lists, in the fields of declared
// records) is valid UTF-8, so that the written text holds each path as it is.
template <class T>
bool paths_are_utf8(const T& value) {
    return detail::PathsOf<T>::utf8(value);
}

}  // namespace json
