// json::Codec<T>: how one held type is read from text, read from a value, written as text and
// converted into a value. Strings, booleans, integers, doubles, lists, text-keyed maps,
// optionals and json::Value are here; records and enumerations add their own codecs.
//
// A codec offers:
//   static bool read(Reader&, T&);                 // text path; false with the reader's error
//   static bool read_value(const Value&, T&, ValueErrors&);  // value path
//   static void write(Writer&, const T&);
//   static Value to_value(const T&);
// A type with a special form specialises json::Codec itself.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace json {

// The error of the value path (no position).
struct ValueErrors {
    // Set by the first failure and left alone after that. A codec whose read_value returns false
    // must have gone through fail(), because from_value then takes the error without checking that
    // there is one.
    std::optional<Error> error;
    // The result is false whether or not the text was kept, so a codec can report and leave in one
    // statement. A later call does not replace the first message.
    bool fail(std::string text) {
        if (!error) {
            error = Error(std::move(text));
        }
        return false;
    }
};

// Left undefined on purpose of the check below: a type without a specialisation has an incomplete
// Codec.
template <class T>
struct Codec;

// sizeof is ill-formed for an incomplete type, so the concept is false where no specialisation
// matches. It looks at the outer type alone: a vector of a type without a codec still satisfies it
// and fails to compile later, inside the vector's codec.
template <class T>
concept HasCodec = requires {
    sizeof(Codec<T>);
};

// ---- text ----

template <>
struct Codec<std::string> {
    // Both paths build their invalid-type message from this text, so the wording is the same for
    // text and for a value.
    static constexpr std::string_view expected = "a string";
    static bool read(Reader& r, std::string& out) {
        // The next character is looked at but not consumed, which is why eat() follows once the
        // kind is known. A negative result means the input has ended, and that gets its own
        // message instead of an invalid-type one.
        int c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_value);
        }
        if (c != '"') {
            return r.fail_invalid_type(expected);
        }
        r.eat();
        out.clear();
        if (!r.parse_string(out)) {
            return false;
        }
        // The filter sees the string after it has been parsed in full. The value path below
        // applies no filter.
        r.filter_string(out);
        return true;
    }
    static bool read_value(const Value& v, std::string& out, ValueErrors& e) {
        if (!v.is_string()) {
            return e.fail(message::invalid_type(Found::of(v), expected));
        }
        out.assign(v.as_string());
        return true;
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static Value to_value(const std::string& s) { return Value(std::string_view(s)); }
};

// ---- booleans ----

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static bool read(Reader& r, bool& out) {
        int c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_value);
        }
        // One letter settles which word must follow, so the codec eats it and leaves the remaining
        // letters to parse_ident. The output is set before those letters are checked and means
        // something only when the call returns true.
        if (c == 't') {
            r.eat();
            out = true;
            return r.parse_ident("rue");
        }
        if (c == 'f') {
            r.eat();
            out = false;
            return r.parse_ident("alse");
        }
        return r.fail_invalid_type(expected);
    }
    static bool read_value(const Value& v, bool& out, ValueErrors& e) {
        if (!v.is_bool()) {
            return e.fail(message::invalid_type(Found::of(v), expected));
        }
        out = v.as_bool();
        return true;
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
    static Value to_value(bool b) { return Value(b); }
};

// ---- numbers ----

namespace detail {

// The name follows width and sign, not the C++ spelling: a signed two-byte type gives "i16", and
// two distinct eight-byte signed types both give "i64".
template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}

// Fits a number into I, or gives the message for why it doesn't.
template <class I>
std::optional<std::string> fit_integer(const Number& n, I& out) {
    constexpr std::string_view name = integer_name<I>();
    switch (n.kind) {
        case Kind::u64:
            // The maximum of a signed type is positive, so the cast loses nothing and both sides
            // compare as unsigned. For an 8-bit unsigned target, 255 fits, while 300 is above 255
            // and falls through to the message.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                out = static_cast<I>(n.u);
                return std::nullopt;
            }
            return message::invalid_value(Found::unsigned_integer(n.u), name);
        // Testing the lower bound is enough as long as this kind carries negative numbers. For an
        // 8-bit signed target, -128 fits and -200 does not. For an unsigned target the test is
        // compiled out and the number is refused.
        case Kind::i64:
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    out = static_cast<I>(n.i);
                    return std::nullopt;
                }
            }
            return message::invalid_value(Found::signed_integer(n.i), name);
        // A number held as a double is refused even if its value is whole. It is reported as a
        // wrong type, where the cases above report a right type with a value out of range.
        default:
            return message::invalid_type(Found::floating(n.d), name);
    }
}

// Reads a number token, or fails with the invalid-type message when another kind is ahead.
inline bool read_number(Reader& r, Number& n, std::string_view expected) {
    int c = r.skip_whitespace();
    if (c < 0) {
        return r.fail_peek(message::eof_value);
    }
    // The flag passed to parse_number is the sign, true for positive. A minus is eaten here first,
    // while a leading digit stays unread because it is part of the number.
    if (c == '-') {
        r.eat();
        return r.parse_number(false, n);
    }
    if (c >= '0' && c <= '9') {
        return r.parse_number(true, n);
    }
    return r.fail_invalid_type(expected);
}

// Gives the value path the same Number that the text path parses, so both share fit_integer and
// the conversion to double. Only the member that matches the kind is filled in, so look at the
// kind before reading one. An empty result means the value is not a number, and the caller words
// the error.
inline std::optional<Number> number_of(const Value& v) {
    Number n;
    switch (v.kind()) {
        case Kind::u64:
            n.kind = Kind::u64;
            n.u = v.as_u64();
            return n;
        case Kind::i64:
            n.kind = Kind::i64;
            n.i = v.as_i64();
            return n;
        case Kind::f64:
            n.kind = Kind::f64;
            n.d = v.as_f64();
            return n;
        default:
            return std::nullopt;
    }
}

// Character types are kept out so that a char is not taken for a number. signed char and unsigned
// char stay in, since the 8-bit integer types are normally aliases of them.
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                       !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

}  // namespace detail

template <detail::PlainInteger I>
struct Codec<I> {
    static constexpr std::string_view expected = detail::integer_name<I>();
    static bool read(Reader& r, I& out) {
        Number n;
        if (!detail::read_number(r, n, expected)) {
            return false;
        }
        // The token has been consumed by now, so the error goes through fail_here and not through
        // the peek form used before anything is read. The output is unchanged on this path.
        if (auto problem = detail::fit_integer(n, out)) {
            return r.fail_here(*problem);
        }
        return true;
    }
    static bool read_value(const Value& v, I& out, ValueErrors& e) {
        auto n = detail::number_of(v);
        if (!n) {
            return e.fail(message::invalid_type(Found::of(v), expected));
        }
        if (auto problem = detail::fit_integer(*n, out)) {
            return e.fail(std::move(*problem));
        }
        return true;
    }
    static void write(Writer& w, I n) {
        if constexpr (std::is_signed_v<I>) {
            w.signed_integer(n);
        } else {
            w.unsigned_integer(n);
        }
    }
    static Value to_value(I n) { return Value(n); }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    // Integers are accepted where a double is wanted. Beyond 2^53 the conversion may round:
    // 9007199254740993 becomes 9007199254740992 under the usual rounding to even.
    static double of(const Number& n) {
        return n.kind == Kind::u64   ? static_cast<double>(n.u)
               : n.kind == Kind::i64 ? static_cast<double>(n.i)
                                     : n.d;
    }
    static bool read(Reader& r, double& out) {
        Number n;
        if (!detail::read_number(r, n, expected)) {
            return false;
        }
        out = of(n);
        return true;
    }
    static bool read_value(const Value& v, double& out, ValueErrors& e) {
        auto n = detail::number_of(v);
        if (!n) {
            return e.fail(message::invalid_type(Found::of(v), expected));
        }
        out = of(*n);
        return true;
    }
    static void write(Writer& w, double d) { w.floating(d); }
    static Value to_value(double d) { return Value(d); }
};

// ---- any JSON value ----

template <>
struct Codec<Value> {
    static bool read(Reader& r, Value& out) { return r.parse_value(out); }
    // Any kind of value is acceptable, so this cannot fail and leaves the error collector unused.
    static bool read_value(const Value& v, Value& out, ValueErrors&) {
        out = v;
        return true;
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to_value(const Value& v) { return v; }
};

// ---- optional: null (or absence, in a record) is "no value" ----

template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        // No other JSON value starts with n, so one letter is enough to commit to null. Anything
        // else, the end of the input included, goes to the inner codec, which reports it. With
        // nested optionals, or an optional Value, null therefore empties the outermost optional.
        if (r.skip_whitespace() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        // The inner value is created first and read in place, so T must be default-constructible.
        // After a failure the optional is engaged with whatever was read so far.
        return Codec<T>::read(r, out.emplace());
    }
    static bool read_value(const Value& v, std::optional<T>& out, ValueErrors& e) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Codec<T>::read_value(v, out.emplace(), e);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
    static Value to_value(const std::optional<T>& v) {
        return v ? Codec<T>::to_value(*v) : Value();
    }
};

// ---- lists ----

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static constexpr std::string_view expected = "a sequence";
    static bool read(Reader& r, std::vector<T, A>& out) {
        int c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_value);
        }
        if (c != '[') {
            return r.fail_invalid_type(expected);
        }
        // enter() can refuse, and is asked before the bracket is eaten. It is paired with leave()
        // after the loop. An element that fails returns without leave(), as the whole read is then
        // abandoned.
        if (!r.enter()) {
            return false;
        }
        r.eat();
        out.clear();
        bool first = true;
        Reader::Step step;
        // The loop stops on any step other than an item, whether the list ended or the reader
        // failed. The return below tells the two apart and calls end_array() only for a proper
        // end.
        while ((step = r.next_element(first)) == Reader::Step::item) {
            // The element is added before it is read, so a failed read leaves a partly filled last
            // element behind.
            if (!Codec<T>::read(r, out.emplace_back())) {
                return false;
            }
        }
        r.leave();
        return step == Reader::Step::end && r.end_array();
    }
    static bool read_value(const Value& v, std::vector<T, A>& out, ValueErrors& e) {
        if (!v.is_array()) {
            return e.fail(message::invalid_type(Found::of(v), expected));
        }
        const Array& items = v.as_array();
        // With a 32-byte T the reservation stops at 1048576 / 32 = 32768 elements. A longer array
        // is still read in full, with the vector growing as needed.
        out.clear();
        // A length read from outside reserves no more than 1 MiB up front.
        out.reserve(
            std::min(items.size(), std::size_t{1 << 20} / std::max(sizeof(T), std::size_t{1})));
        for (const Value& item : items) {
            if (!Codec<T>::read_value(item, out.emplace_back(), e)) {
                return false;
            }
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T, A>& v) {
        w.begin_array();
        for (const T& item : v) {
            Codec<T>::write(w, item);
        }
        w.end_array();
    }
    static Value to_value(const std::vector<T, A>& v) {
        Array array;
        // This length belongs to a list already in memory, so it is reserved in full, without the
        // cap used when reading.
        array.reserve(v.size());
        for (const T& item : v) {
            array.push_back(Codec<T>::to_value(item));
        }
        return Value(std::move(array));
    }
};

// ---- text-keyed ordered maps: any key, a repeated key replaces the earlier entry ----

template <class T, class Compare, class A>
struct Codec<std::map<std::string, T, Compare, A>> {
    using Map = std::map<std::string, T, Compare, A>;
    static constexpr std::string_view expected = "a map";
    static bool read(Reader& r, Map& out) {
        int c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(message::eof_value);
        }
        if (c != '{') {
            return r.fail_invalid_type(expected);
        }
        if (!r.enter()) {
            return false;
        }
        r.eat();
        out.clear();
        bool first = true;
        std::string key;
        Reader::Step step;
        while ((step = r.next_key(first, key)) == Reader::Step::item) {
            // A fresh item for each entry keeps a repeated key from inheriting parts of the
            // earlier one.
            T item{};
            if (!r.object_colon() || !Codec<T>::read(r, item)) {
                return false;
            }
            // The key is copied because next_key reuses the same string. Reading
            // {"a":1,"b":2,"a":3} leaves two entries, with a holding 3.
            out.insert_or_assign(key, std::move(item));
        }
        r.leave();
        return step == Reader::Step::end && r.end_object();
    }
    static bool read_value(const Value& v, Map& out, ValueErrors& e) {
        if (!v.is_object()) {
            return e.fail(message::invalid_type(Found::of(v), expected));
        }
        out.clear();
        for (const Member& m : v.as_object()) {
            T item{};
            if (!Codec<T>::read_value(m.value, item, e)) {
                return false;
            }
            // The end hint makes insertion cheap when members arrive in the map's own order. In
            // another order each entry still lands in its sorted place, at the cost of a search.
            out.emplace_hint(out.end(), std::string(m.name()), std::move(item));
        }
        return true;
    }
    static void write(Writer& w, const Map& m) {
        w.begin_object();
        // Entries come out in the map's order, not the order they were read in: with the default
        // comparison, {"b":1,"a":2} is written with a first.
        for (const auto& [key, item] : m) {
            w.key(key);
            Codec<T>::write(w, item);
        }
        w.end_object();
    }
    static Value to_value(const Map& m) {
        Object object;
        for (const auto& [key, item] : m) {
            object.insert_or_assign(key, Codec<T>::to_value(item));
        }
        return Value(std::move(object));
    }
};

// ---- entry points ----

template <HasCodec T>
std::expected<T, Error> read(std::string_view text) {
    Reader reader(text);
    T out{};
    // The end of the document is checked only after the value has been read, so a codec never has
    // to deal with what follows its own value. On failure the partly filled result is dropped and
    // the reader's error returned.
    if (!Codec<T>::read(reader, out) || !reader.end_document()) {
        return std::unexpected(reader.take_error());
    }
    return out;
}

// The same, with every string value passed through the filter before it is stored.
template <HasCodec T>
std::expected<T, Error> read(std::string_view text, StringFilter& filter) {
    // The filter travels inside the reader, so nested codecs need no extra parameter for it: the
    // string codec reaches it through filter_string at whatever depth it runs.
    Reader reader(text, &filter);
    T out{};
    if (!Codec<T>::read(reader, out) || !reader.end_document()) {
        return std::unexpected(reader.take_error());
    }
    return out;
}

template <HasCodec T>
std::expected<T, Error> from_value(const Value& v) {
    T out{};
    ValueErrors errors;
    if (!Codec<T>::read_value(v, out, errors)) {
        // The dereference relies on the codec having reported through ValueErrors::fail. A codec
        // that returns false by itself would leave the optional empty here.
        return std::unexpected(std::move(*errors.error));
    }
    return out;
}

template <HasCodec T>
void write_to(std::string& out, const T& v, Style style = Style::compact) {
    Writer writer(out, style);
    Codec<T>::write(writer, v);
}

template <HasCodec T>
std::string write(const T& v, Style style = Style::compact) {
    std::string out;
    write_to(out, v, style);
    return out;
}

// Compact, with every string value passed to the filter, which may write it itself.
template <HasCodec T>
void write_to(std::string& out, const T& v, WriteFilter& filter) {
    Writer writer(out, Style::compact, &filter);
    Codec<T>::write(writer, v);
}

// Builds the value straight from the codecs without passing through text, so no style or filter
// takes part. from_value is the way back.
template <HasCodec T>
Value to_value(const T& v) {
    return Codec<T>::to_value(v);
}

}  // namespace json
