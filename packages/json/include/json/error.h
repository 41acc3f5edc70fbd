// json::Error and the one place where every reading message is worded.
//
// Errors read from text carry the line and column where reading stopped; errors read from a
// value carry none. Each message template has exactly one function here; readers never build
// message text themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {

class Value;

struct Position {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool operator==(const Position&) const = default;
};

// Why a text or value could not be read as what was asked for.
class Error {
  public:
    Error() = default;
    explicit Error(std::string reason, std::optional<Position> at = std::nullopt)
        : reason_(std::move(reason)), at_(at) {}

    // Always "decode": reading has one kind of failure, told apart only by its message.
    std::string code() const { return "decode"; }
    // The full message: the reason, and " at line L column C" when read from text.
    std::string message() const;
    // The message without position.
    const std::string& reason() const { return reason_; }
    const std::optional<Position>& position() const { return at_; }

    void set_position(Position at) { at_ = at; }
    bool operator==(const Error&) const = default;

  private:
    std::string reason_;
    std::optional<Position> at_;
};

// What a reader found where it expected something else, in the words of the messages.
class Found {
  public:
    static Found null() { return Found("null"); }
    static Found boolean(bool b);
    static Found unsigned_integer(std::uint64_t n);
    static Found signed_integer(std::int64_t n);
    static Found floating(double d);
    static Found string(std::string_view s);
    static Found sequence() { return Found("sequence"); }
    static Found map() { return Found("map"); }
    static Found unit_variant() { return Found("unit variant"); }
    // What a value of this kind is told as.
    static Found of(const Value& v);

    const std::string& text() const { return text_; }

  private:
    explicit Found(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace message {

// Syntax.
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode_code_point = "invalid unicode code point";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";

// Records and typed values.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// `fields` in declaration order, told as unknown_variant tells variants.
std::string unknown_field(std::string_view key, const std::string_view* fields, std::size_t count);
std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
// `variants` in declaration order: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view text,
                            std::initializer_list<std::string_view> variants);
std::string unknown_variant(std::string_view text, const std::string_view* variants,
                            std::size_t count);

// Expectation texts.
std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, std::size_t fields);
inline constexpr std::string_view fewer_elements_in_array = "fewer elements in array";
inline constexpr std::string_view string_or_map = "string or map";
inline constexpr std::string_view map_with_a_single_key = "map with a single key";
inline constexpr std::string_view unit = "unit";

}  // namespace message

// Formats a double as the messages tell it: shortest digits that read back to the same value,
// written out positionally, with ".0" when there is no decimal point ("1000.0", "-0.0").
std::string format_found_float(double d);

}  // namespace json
