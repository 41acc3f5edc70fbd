// Message texts of the JSON readers, and how found values are told in them.
#include "json/error.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "json/number_format.h"
#include "json/value.h"

namespace json {

std::string Error::message() const {
    if (!at_) {
        return reason_;
    }
    return fmt::format("{} at line {} column {}", reason_, at_->line, at_->column);
}

Found Found::boolean(bool b) {
    return Found(fmt::format("boolean `{}`", b ? "true" : "false"));
}

Found Found::unsigned_integer(std::uint64_t n) {
    return Found(fmt::format("integer `{}`", n));
}

Found Found::signed_integer(std::int64_t n) {
    return Found(fmt::format("integer `{}`", n));
}

// Goes through format_found_float so that a whole number such as 2.0 keeps its fraction and is not
// mistaken for an integer in the message.
Found Found::floating(double d) {
    return Found(fmt::format("floating point `{}`", format_found_float(d)));
}

Found Found::string(std::string_view s) {
    // Told with backslash escapes, as a debugging print of the text would show it.
    std::string out = "string \"";
    // The bytes are taken as unsigned: where char is signed, the bytes of multi-byte UTF-8
    // characters would be negative, compare below 0x20 and be escaped one by one. This way they
    // pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // A zero byte can occur in the middle, since the view carries its own length.
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return Found(std::move(out));
}

// Picks the wording by kind. Strings need one case only, because kind() reports inline and heap
// strings alike as Kind::string.
Found Found::of(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            return null();
        case Kind::boolean:
            return boolean(v.as_bool());
        case Kind::u64:
            return unsigned_integer(v.as_u64());
        case Kind::i64:
            return signed_integer(v.as_i64());
        case Kind::f64:
            return floating(v.as_f64());
        case Kind::string:
            return string(v.as_string());
        case Kind::array:
            return sequence();
        case Kind::object:
            return map();
    }
    // Reached only if kind() yields something outside the enumerators; it gives every path a
    // return value.
    return null();
}

namespace message {

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string invalid_type(const Found& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found.text(), expected);
}

std::string invalid_value(const Found& found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found.text(), expected);
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count) {
    // The count must be at least 1: zero would fall through to a bare "one of ". Both callers
    // answer the empty case with a wording of their own first.
    if (count == 1) {
        return fmt::format("`{}`", names[0]);
    }
    if (count == 2) {
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    }
    std::string expected = "one of ";
    // The separator goes before each name but the first, so a, b and c give "one of `a`, `b`,
    // `c`".
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            expected += ", ";
        }
        expected += fmt::format("`{}`", names[i]);
    }
    return expected;
}

}  // namespace

std::string unknown_field(std::string_view key, const std::string_view* fields, std::size_t count) {
    if (count == 0) {
        return fmt::format("unknown field `{}`, there are no fields", key);
    }
    return fmt::format("unknown field `{}`, expected {}", key, one_of(fields, count));
}

std::string unknown_variant(std::string_view text, const std::string_view* variants,
                            std::size_t count) {
    if (count == 0) {
        return fmt::format("unknown variant `{}`, there are no variants", text);
    }
    return fmt::format("unknown variant `{}`, expected {}", text, one_of(variants, count));
}

// Passing on a pointer into the list is fine, as its array outlives this call and the returned
// string holds copies of the texts.
std::string unknown_variant(std::string_view text,
                            std::initializer_list<std::string_view> variants) {
    return unknown_variant(text, variants.begin(), variants.size());
}

std::string struct_expectation(std::string_view name) {
    return fmt::format("struct {}", name);
}

// The plural depends on the count: 1 gives "with 1 element", while 0 and 2 give "with 0 elements"
// and "with 2 elements".
std::string struct_length_expectation(std::string_view name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

}  // namespace message

std::string format_found_float(double d) {
    // Non-finite numbers are settled first; their names contain no point, so the step below would
    // turn "inf" into "inf.0".
    if (!std::isfinite(d)) {
        return std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
    }
    std::string text = format_positional(d);
    // Adds a fraction only where the text has none: "2" becomes "2.0", and "2.5" stays as it is.
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace json
