// JSON text output.
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "json/number_format.h"

namespace json {

// Turns values into JSON text appended to a caller's string, either compact or indented by two
// spaces per level. value() walks a Value recursively and calls the same begin, key, scalar and
// end methods that can be called directly. Separators come before an item, not after it: key()
// writes them for object members and before_value() for array elements, guided by depth_,
// first_in_container_ and after_key_. Begin and end calls must therefore pair up, and each key
// must be followed by one value.
void write_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the cast, bytes from 0x80 up could be negative and be taken for control
        // characters. They are copied through unchanged.
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // Flushes the plain bytes gathered since the last escape in one append.
        out.append(s.data() + run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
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
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + run_start, s.size() - run_start);
    out += '"';
}

void Writer::newline_indent() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
    // key() has already written the comma and indentation, so a member's value takes neither.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) {
        return;
    }
    // An array element.
    if (!first_in_container_) {
        out_ += ',';
    }
    if (pretty_) {
        newline_indent();
    }
    first_in_container_ = false;
}

void Writer::key(std::string_view name) {
    if (!first_in_container_) {
        out_ += ',';
    }
    if (pretty_) {
        newline_indent();
    }
    first_in_container_ = false;
    write_escaped(out_, name);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    ++depth_;
    first_in_container_ = true;
}

void Writer::end_object() {
    --depth_;
    // An empty container closes on the same line, as [] or {}.
    if (pretty_ && !first_in_container_) {
        newline_indent();
    }
    out_ += '}';
    // The closed container is itself an item of its parent, so a following sibling needs a comma.
    first_in_container_ = false;
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    ++depth_;
    first_in_container_ = true;
}

void Writer::end_array() {
    --depth_;
    if (pretty_ && !first_in_container_) {
        newline_indent();
    }
    out_ += ']';
    first_in_container_ = false;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t n) {
    before_value();
    // The longest results, the largest unsigned and the smallest signed 64-bit number, take 20
    // characters, so to_chars cannot run out of room.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, end);
}

void Writer::signed_integer(std::int64_t n) {
    before_value();
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, end);
}

void Writer::floating(double d) {
    // JSON has no NaN or infinity. Tested before before_value(), because null() calls that itself
    // and a second call could add a stray comma.
    if (!std::isfinite(d)) {
        null();
        return;
    }
    before_value();
    out_ += format_json_double(d);
}

void Writer::string(std::string_view s) {
    before_value();
    // A filter that returns true has written the string itself; otherwise the usual escaping
    // applies. Keys go past the filter.
    if (filter_ == nullptr || !filter_->write_string(out_, s)) {
        write_escaped(out_, s);
    }
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            null();
            break;
        case Kind::boolean:
            boolean(v.as_bool());
            break;
        case Kind::u64:
            unsigned_integer(v.as_u64());
            break;
        case Kind::i64:
            signed_integer(v.as_i64());
            break;
        case Kind::f64:
            floating(v.as_f64());
            break;
        case Kind::string:
            string(v.as_string());
            break;
        case Kind::array:
            begin_array();
            for (const Value& item : v.as_array()) {
                value(item);
            }
            end_array();
            break;
        case Kind::object:
            begin_object();
            for (const Member& m : v.as_object()) {
                key(m.name());
                value(m.value);
            }
            end_object();
            break;
    }
}

std::string write_value(const Value& v, Style style) {
    std::string out;
    Writer writer(out, style);
    writer.value(v);
    return out;
}

}  // namespace json
