// The strict JSON text reader: tokens, positions and syntax errors.
#include "json/reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "json/utf8.h"

namespace json {

namespace {

using ascii::hex_value;
using ascii::is_digit;

// Bytes that end the fast scan of a string: the quote, the backslash and control characters.
constexpr auto plain_run_stops = [] {
    // Indexed by unsigned byte, so 256 entries cover every value and no lookup needs a range
    // check. Bytes from 0x80 up are not stops; they are judged later by the UTF-8 check.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

bool ends_plain_run(unsigned char c) {
    return plain_run_stops[c];
}

// The end of the run of plain bytes that starts at `from`, eight bytes at a time; `high`
// collects the bytes' top bits, so that text that is all ASCII needs no UTF-8 check.
std::size_t plain_run_end(std::string_view text, std::size_t from, unsigned char& high) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t tops = 0x8080808080808080ULL;
    // The result is nonzero exactly when some byte of x is zero. A borrow can also mark a byte
    // above the zero one, so the result tells whether there is a match but not where.
    auto has_zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & tops; };
    std::size_t i = from;
    std::uint64_t high_bits = 0;
    while (i + 8 <= text.size()) {
        // memcpy reads eight bytes at any alignment; the loop condition keeps the read inside the
        // text.
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // A byte below 0x20, a quote or a backslash ends the fast path for this word (the
        // tests are exact about whether such a byte exists, which is all they need to say).
        std::uint64_t below_space = (word - ones * 0x20) & ~word & tops;
        // The XOR turns a byte equal to the quote or backslash into zero, which has_zero_byte then
        // detects.
        if (below_space | has_zero_byte(word ^ (ones * '"')) |
            has_zero_byte(word ^ (ones * '\\'))) {
            break;
        }
        // Only words without a stop are collected here. The word that ended the loop is read again
        // byte by byte, so bytes after the stop don't affect `high`.
        high_bits |= word;
        i += 8;
    }
    high |= (high_bits & tops) ? 0x80 : 0;
    // Finds the exact stop within the last word and also handles a tail of fewer than eight bytes.
    // If there is no stop, the result is text.size(), which callers must check before they read
    // that index.
    while (i < text.size() && !ends_plain_run(static_cast<unsigned char>(text[i]))) {
        high |= static_cast<unsigned char>(text[i]);
        ++i;
    }
    return i;
}

}  // namespace

Found Number::found() const {
    switch (kind) {
        case Kind::u64:
            return Found::unsigned_integer(u);
        case Kind::i64:
            return Found::signed_integer(i);
        default:
            return Found::floating(d);
    }
}

// Kind::i64 comes out of parse_number just for integers below zero, which is why Value::negative
// fits here.
Value Number::to_value() const {
    switch (kind) {
        case Kind::u64:
            return Value(u);
        case Kind::i64:
            return Value::negative(i);
        default:
            return Value(d);
    }
}

// Returns the next byte without consuming it, or -1 at the end of the text. The unsigned cast
// keeps a byte such as 0xFF from being mistaken for -1.
int Reader::skip_whitespace() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (ascii::is_blank(c)) {
            ++pos_;
        } else {
            return static_cast<unsigned char>(c);
        }
    }
    return -1;
}

Position Reader::position_at(std::size_t index) const {
    std::string_view before = text_.substr(0, index);
    auto last_newline = before.rfind('\n');
    std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    std::uint64_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k) {
        line += before[k] == '\n';
    }
    return Position{line, index - line_start};
}

// The first fault is the one reported: a reader that goes on to close its brackets after a
// fault must not replace it.
bool Reader::fail_here(std::string_view text) {
    if (error_) {
        return false;
    }
    // Placed at the bytes consumed so far, so the column is that of the last byte eaten. Callers
    // choose this when the offending byte has already been taken.
    error_ = Error(std::string(text), position_at(pos_));
    error_placed_ = true;
    return false;
}

// For a byte that was looked at but not eaten: the position counts it too, without going past the
// end of the text. Swapping this with fail_here moves the reported column by one.
bool Reader::fail_peek(std::string_view text) {
    if (error_) {
        return false;
    }
    error_ = Error(std::string(text), position_at(std::min(text_.size(), pos_ + 1)));
    error_placed_ = true;
    return false;
}

// Records a message whose place isn't known yet. fix_position later gives it the reader's position
// at that moment, so it has to be called before reading goes on.
bool Reader::fail_unplaced(std::string text) {
    if (error_) {
        return false;
    }
    error_ = Error(std::move(text));
    error_placed_ = false;
    return false;
}

void Reader::fix_position() {
    if (error_ && !error_placed_) {
        error_->set_position(position_at(pos_));
        error_placed_ = true;
    }
}

// Moves the error out and clears it, so a second call would return the fallback message, which has
// no position.
Error Reader::take_error() {
    fix_position();
    Error e = error_ ? std::move(*error_) : Error("EOF while parsing a value");
    error_.reset();
    return e;
}

// The level that would bring the count to zero is refused. The count is then restored, so a caller
// whose enter() failed must not call leave().
bool Reader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return fail_peek(message::recursion_limit_exceeded);
    }
    return true;
}

// Expects the first letter to be eaten already, so `rest` is "rue" for true. A wrong byte is
// consumed before it is reported: "trux" fails at column 4, while "tru" fails as end of input.
bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        int c = next();
        if (c < 0) {
            return fail_here(message::eof_value);
        }
        if (c != static_cast<unsigned char>(expected)) {
            return fail_here(message::expected_ident);
        }
    }
    return true;
}

bool Reader::read_hex4(std::uint32_t& out) {
    // With fewer than four bytes left the string can't be complete, whatever the bytes are, so the
    // whole rest is consumed and the error lands at the end of the text.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return fail_here(message::eof_string);
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(static_cast<unsigned char>(text_[pos_ + k]));
        ok = ok && h >= 0;
        n = (n << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) {
        return fail_here(message::invalid_escape);
    }
    out = n;
    return true;
}

// Called after the backslash and the u. Code points up to U+FFFF outside the surrogate range need
// one escape; those above need a leading and a trailing surrogate in two escapes.
bool Reader::parse_unicode_escape(std::string* out) {
    std::uint32_t n = 0;
    if (!read_hex4(n)) {
        return false;
    }
    // A trailing surrogate can't come first, so it is refused before the pair is looked for.
    if (n >= 0xDC00 && n <= 0xDFFF) {
        return fail_here(message::lone_leading_surrogate);
    }
    if (n < 0xD800 || n > 0xDBFF) {
        if (out) {
            append_utf8(*out, n);
        }
        return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        int c = peek();
        if (c < 0) {
            return fail_here(message::eof_string);
        }
        // Eaten before the comparison, so that the reported column includes the byte that broke
        // the pair.
        eat();
        if (c != expected) {
            return fail_here(message::unexpected_end_of_hex_escape);
        }
    }
    std::uint32_t n2 = 0;
    if (!read_hex4(n2)) {
        return false;
    }
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
        return fail_here(message::lone_leading_surrogate);
    }
    if (out) {
        // Each half supplies ten bits. For D83D and DE00 that is 0x3D << 10 | 0x200 = 0xF600, and
        // adding 0x10000 gives U+1F600.
        append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }
    return true;
}

// Called after the backslash. With a null `out` the escape is checked and consumed but nothing is
// stored, which is how skip_string uses it.
bool Reader::parse_escape(std::string* out) {
    int c = next();
    char decoded;
    switch (c) {
        case -1:
            return fail_here(message::eof_string);
        case '"':
            decoded = '"';
            break;
        case '\\':
            decoded = '\\';
            break;
        case '/':
            decoded = '/';
            break;
        case 'b':
            decoded = '\b';
            break;
        case 'f':
            decoded = '\f';
            break;
        case 'n':
            decoded = '\n';
            break;
        case 'r':
            decoded = '\r';
            break;
        case 't':
            decoded = '\t';
            break;
        case 'u':
            if (out) {
                return parse_unicode_escape(out);
            }
            // A dropped string only needs the four hex digits.
            {
                std::uint32_t ignored;
                return read_hex4(ignored);
            }
        default:
            return fail_here(message::invalid_escape);
    }
    if (out) {
        *out += decoded;
    }
    return true;
}

// Appends the decoded string to `out`; the opening quote must be eaten already. Each round copies
// a plain run, then handles the one byte that ended it: the closing quote, an escape or a control
// character. On failure `out` keeps what was appended so far.
bool Reader::parse_string(std::string& out) {
    std::size_t start_size = out.size();
    while (true) {
        unsigned char high = 0;
        std::size_t run = plain_run_end(text_, pos_, high);
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        int c = peek();
        if (c < 0) {
            return fail_here(message::eof_string);
        }
        eat();
        if (c == '"') {
            break;
        }
        if (c == '\\') {
            if (!parse_escape(&out)) {
                return false;
            }
            continue;
        }
        return fail_here(message::control_character);
    }
    // Checked once over the finished string, from start_size on, so text the caller had in `out`
    // before isn't judged. The error is therefore placed after the closing quote and not at the
    // bad byte.
    if (!is_valid_utf8(std::string_view(out).substr(start_size))) {
        return fail_here(message::invalid_unicode_code_point);
    }
    return true;
}

// On success `out` points either into the reader's text or into `scratch`. In the second case it
// is valid only until `scratch` is changed, so callers copy it before they read another string
// with the same buffer.
bool Reader::parse_string_view(std::string_view& out, std::string& scratch) {
    // Most strings have no escapes: they are taken straight from the text.
    std::size_t start = pos_;
    unsigned char high = 0;
    std::size_t run = plain_run_end(text_, pos_, high);
    if (run < text_.size() && text_[run] == '"') {
        out = text_.substr(start, run - start);
        pos_ = run + 1;
        // Without a top bit in the run the string is pure ASCII, which is valid UTF-8, so the
        // check is left out.
        if ((high & 0x80) && !is_valid_utf8(out)) {
            return fail_here(message::invalid_unicode_code_point);
        }
        return true;
    }
    // pos_ has not moved yet, so parse_string reads the string again from its first byte. It also
    // reports an unclosed string or a control character, which the fast path leaves to it.
    scratch.clear();
    if (!parse_string(scratch)) {
        return false;
    }
    out = scratch;
    return true;
}

// Follows the loop of parse_string without storing anything. Escapes still have to be read, or an
// escaped quote would be taken for the end; `high` is not used, as UTF-8 isn't checked for dropped
// text.
bool Reader::skip_string() {
    while (true) {
        unsigned char high = 0;
        pos_ = plain_run_end(text_, pos_, high);
        int c = peek();
        if (c < 0) {
            return fail_here(message::eof_string);
        }
        eat();
        if (c == '"') {
            return true;
        }
        if (c == '\\') {
            if (!parse_escape(nullptr)) {
                return false;
            }
            continue;
        }
        return fail_here(message::control_character);
    }
}

// `start` must point at the minus sign if there is one, since from_chars reads the sign itself.
bool Reader::finish_float(std::size_t start, Number& out) {
    // The grammar was checked by the caller; the digits are converted with correct rounding.
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    // from_chars reports overflow and underflow alike and leaves d unchanged, so strtod tells them
    // apart: 1e400 becomes infinity and fails, while 1e-400 becomes 0 and is accepted. The copy
    // supplies the terminating null that strtod needs.
    if (ec == std::errc::result_out_of_range) {
        std::string copy(first, last);
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) {
            return fail_here(message::number_out_of_range);
        }
    } else if (ec != std::errc() || ptr != last) {
        return fail_here(message::invalid_number);
    }
    out.kind = Kind::f64;
    out.d = d;
    return true;
}

// For a negative number the caller has eaten the minus and passes false; for any other number
// nothing has been eaten. The grammar is checked byte by byte while the integer value is gathered,
// and anything that needs a double is converted again from the text.
bool Reader::parse_number(bool positive, Number& out) {
    std::size_t start = positive ? pos_ : pos_ - 1;
    int c = next();
    if (c < 0) {
        return fail_here(message::eof_value);
    }
    std::uint64_t significand = 0;
    bool overflowed = false;
    if (c == '0') {
        // A zero may not be followed by another digit, so "01" fails at the second digit.
        if (is_digit(peek())) {
            return fail_peek(message::invalid_number);
        }
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        while (is_digit(peek())) {
            auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, so the arithmetic can't wrap. After 1844674407370955161
            // the digit 5 still fits, as it gives UINT64_MAX, but 6 does not.
            if (!overflowed && significand > (UINT64_MAX - digit) / 10) {
                overflowed = true;
            }
            if (!overflowed) {
                significand = significand * 10 + digit;
            }
            // Digits are consumed even after an overflow, because finish_float needs the whole
            // number between start and pos_.
            eat();
        }
    } else {
        return fail_here(message::invalid_number);
    }
    bool is_float = overflowed;
    if (peek() == '.') {
        eat();
        bool any_digit = false;
        while (is_digit(peek())) {
            eat();
            any_digit = true;
        }
        if (!any_digit) {
            // The byte after the point is only peeked at: "1.x" is an invalid number at column 3,
            // while "1." is reported as end of input.
            return fail_peek(peek() < 0 ? message::eof_value : message::invalid_number);
        }
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') {
            eat();
        }
        int first_digit = next();
        if (first_digit < 0) {
            return fail_here(message::eof_value);
        }
        if (!is_digit(first_digit)) {
            return fail_here(message::invalid_number);
        }
        while (is_digit(peek())) {
            eat();
        }
        is_float = true;
    }
    if (is_float) {
        return finish_float(start, out);
    }
    if (positive) {
        out.kind = Kind::u64;
        out.u = significand;
        return true;
    }
    if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // -0 and integers below -2^63 are doubles.
        out.kind = Kind::f64;
        // Integers have no negative zero, so -0 is kept as the double -0.0. For a larger magnitude
        // this value is replaced by finish_float, which rounds from the digits.
        out.d = -static_cast<double>(significand);
        if (significand != 0) {
            return finish_float(start, out);
        }
        return true;
    }
    out.kind = Kind::i64;
    // 2^63 doesn't fit in int64_t, so it can't be converted and then negated; its negative,
    // INT64_MIN, is named directly.
    out.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN
                                                    : -static_cast<std::int64_t>(significand);
    return true;
}

// Looks at the value under the cursor to say what was found, so whitespace must be skipped first.
// Scalars are read in full and the error is placed after them; a syntax fault inside one is
// reported instead. For arrays and objects the bracket is not consumed. The result is false on
// every path.
bool Reader::fail_invalid_type(std::string_view expected) {
    int c = peek();
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) {
                return false;
            }
            return fail_here(message::invalid_type(Found::null(), expected));
        case 't':
            eat();
            if (!parse_ident("rue")) {
                return false;
            }
            return fail_here(message::invalid_type(Found::boolean(true), expected));
        case 'f':
            eat();
            if (!parse_ident("alse")) {
                return false;
            }
            return fail_here(message::invalid_type(Found::boolean(false), expected));
        case '"': {
            eat();
            scratch_.clear();
            if (!parse_string(scratch_)) {
                return false;
            }
            return fail_here(message::invalid_type(Found::string(scratch_), expected));
        }
        case '[':
            return fail_here(message::invalid_type(Found::sequence(), expected));
        case '{':
            return fail_here(message::invalid_type(Found::map(), expected));
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        bool positive = c != '-';
        if (!positive) {
            eat();
        }
        Number n;
        if (!parse_number(positive, n)) {
            return false;
        }
        return fail_here(message::invalid_type(n.found(), expected));
    }
    return fail_peek(message::expected_value);
}

// Shared by arrays and objects: moves past the comma and whitespace to the next entry and returns
// its first byte uneaten. The closing bracket also stays in place for end_array or end_object.
// `first` starts as true and is cleared by the first entry, after which a comma is required.
int Reader::entry_start(bool& first, char close, std::string_view eof_text,
                        std::string_view separator_text) {
    int c = skip_whitespace();
    if (c == close) {
        return entry_end;
    }
    // A comma before the first entry isn't treated as a separator: in "[,1]" it is returned as the
    // entry's first byte, and reading the value then fails.
    if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
        // A bracket straight after a comma is an error here, so "[1,]" is refused at column 4.
        if (c == close) {
            fail_peek(message::trailing_comma);
            return entry_fault;
        }
    } else if (c < 0) {
        fail_peek(eof_text);
        return entry_fault;
    } else if (first) {
        first = false;
    } else {
        fail_peek(separator_text);
        return entry_fault;
    }
    // Reached when the text ends after a comma: an entry was due, so the message speaks of a value
    // and not of an open list or object.
    if (c < 0) {
        fail_peek(message::eof_value);
        return entry_fault;
    }
    return c;
}

Reader::Step Reader::next_element(bool& first) {
    int c = entry_start(first, ']', message::eof_list, message::expected_list_comma_or_end);
    return c == entry_end ? Step::end : c == entry_fault ? Step::error : Step::item;
}

Reader::Step Reader::next_key(bool& first, std::string& key) {
    std::string_view view;
    Step step = next_key_view(first, view, key);
    // When the key had escapes, the view already points into `key`, which served as the scratch
    // buffer, and no copy is needed. Otherwise it points into the text and is copied.
    if (step == Step::item && view.data() != key.data()) {
        key.assign(view);
    }
    return step;
}

// Leaves the reader just after the key's closing quote, so object_colon has to be called before
// the value is read. The view follows the lifetime rule of parse_string_view.
Reader::Step Reader::next_key_view(bool& first, std::string_view& key, std::string& scratch) {
    int c = entry_start(first, '}', message::eof_object, message::expected_object_comma_or_end);
    if (c == entry_end) {
        return Step::end;
    }
    if (c == entry_fault) {
        return Step::error;
    }
    if (c != '"') {
        fail_peek(message::key_must_be_a_string);
        return Step::error;
    }
    eat();
    return parse_string_view(key, scratch) ? Step::item : Step::error;
}

bool Reader::object_colon() {
    int c = skip_whitespace();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c < 0 ? message::eof_object : message::expected_colon);
}

// After next_element has returned Step::end, the bracket is the next byte and this consumes it.
// The other branches matter to a caller that stops before the end of the array.
bool Reader::end_array() {
    int c = skip_whitespace();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        // The comma is eaten to see what follows: a bracket means a trailing comma, and anything
        // else means more elements than the caller read.
        eat();
        return fail_peek(skip_whitespace() == ']' ? message::trailing_comma
                                                  : message::trailing_characters);
    }
    return fail_peek(c < 0 ? message::eof_list : message::trailing_characters);
}

bool Reader::end_object() {
    int c = skip_whitespace();
    if (c == '}') {
        eat();
        return true;
    }
    if (c == ',') {
        return fail_peek(message::trailing_comma);
    }
    return fail_peek(c < 0 ? message::eof_object : message::trailing_characters);
}

bool Reader::end_document() {
    if (skip_whitespace() >= 0) {
        return fail_peek(message::trailing_characters);
    }
    return true;
}

// Checks the grammar of one value and moves past it without building a Value. Nested values go
// through the same depth count as parsed ones, so skipping can't recurse without bound either.
bool Reader::skip_value() {
    int c = skip_whitespace();
    switch (c) {
        case -1:
            return fail_peek(message::eof_value);
        case 'n':
            eat();
            return parse_ident("ull");
        case 't':
            eat();
            return parse_ident("rue");
        case 'f':
            eat();
            return parse_ident("alse");
        case '"':
            eat();
            return skip_string();
        case '[': {
            // Done before the bracket is eaten, since fail_peek counts the uneaten bracket in the
            // column.
            if (!enter()) {
                return false;
            }
            eat();
            bool first = true;
            Step step;
            while ((step = next_element(first)) == Step::item) {
                if (!skip_value()) {
                    return false;
                }
            }
            leave();
            return step == Step::end && end_array();
        }
        case '{': {
            if (!enter()) {
                return false;
            }
            eat();
            bool first = true;
            Step step;
            while ((step = next_key(first, scratch_)) == Step::item) {
                if (!object_colon() || !skip_value()) {
                    return false;
                }
            }
            leave();
            return step == Step::end && end_object();
        }
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        if (c == '-') {
            eat();
        }
        Number ignored;
        // `c` still holds the first byte, so this passes false exactly when the minus was eaten
        // above.
        return parse_number(c != '-', ignored);
    }
    return fail_peek(message::expected_value);
}

bool Reader::parse_value(Value& out) {
    return parse_value_at_depth(out);
}

// Calls itself for nested values. `out` is assigned only on success, so a failed read leaves it as
// it was.
bool Reader::parse_value_at_depth(Value& out) {
    int c = skip_whitespace();
    switch (c) {
        case -1:
            return fail_peek(message::eof_value);
        case 'n':
            eat();
            if (!parse_ident("ull")) {
                return false;
            }
            out = Value();
            return true;
        case 't':
            eat();
            if (!parse_ident("rue")) {
                return false;
            }
            out = Value(true);
            return true;
        case 'f':
            eat();
            if (!parse_ident("alse")) {
                return false;
            }
            out = Value(false);
            return true;
        case '"': {
            eat();
            std::string_view text;
            if (!parse_string_view(text, scratch_)) {
                return false;
            }
            // The view may point into the text, which must not change, so the filter works on a
            // copy. It is applied to string values; object keys below don't pass through it.
            if (filter_ != nullptr) {
                std::string filtered(text);
                filter_->apply(filtered);
                out = Value(std::string_view(filtered));
                return true;
            }
            out = Value(text);
            return true;
        }
        case '[': {
            if (!enter()) {
                return false;
            }
            eat();
            // values_ is one stack shared by all open arrays, and `base` marks where this one
            // starts. In "[1,[2,3]]" the inner array has base 1, takes 2 and 3, and leaves the 1
            // of the outer array in place.
            std::size_t base = values_.size();
            bool first = true;
            Step step;
            while ((step = next_element(first)) == Step::item) {
                // Parsed into a local: the stack grows while the element is read.
                Value element;
                if (!parse_value_at_depth(element)) {
                    values_.resize(base);
                    return false;
                }
                values_.push_back(std::move(element));
            }
            // The level is given back before the result of the loop is looked at, so a separator
            // fault doesn't keep it.
            leave();
            if (step == Step::error || !end_array()) {
                values_.resize(base);
                return false;
            }
            out = Value(Array::from_moved(std::span(values_).subspan(base)));
            // Drops the moved-from elements. Every exit after `base` was taken has to cut the
            // stack back to it, or the enclosing array would collect elements that aren't its own.
            values_.resize(base);
            return true;
        }
        case '{': {
            if (!enter()) {
                return false;
            }
            eat();
            // Works like the array stack, with members_ in place of values_; nested objects pile
            // up above this base.
            std::size_t base = members_.size();
            bool first = true;
            Step step;
            std::string_view key;
            while ((step = next_key_view(first, key, scratch_)) == Step::item) {
                // The key is copied before the value is read: the value may reuse the scratch.
                Member member{Value(key), Value()};
                if (!object_colon() || !parse_value_at_depth(member.value)) {
                    members_.resize(base);
                    return false;
                }
                members_.push_back(std::move(member));
            }
            leave();
            if (step == Step::error || !end_object()) {
                members_.resize(base);
                return false;
            }
            // Members are handed over in text order, repeated keys included. The object built from
            // them keeps the last value of a key.
            out = Value(Object::from_moved(std::span(members_).subspan(base)));
            members_.resize(base);
            return true;
        }
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        if (c == '-') {
            eat();
        }
        Number n;
        if (!parse_number(c != '-', n)) {
            return false;
        }
        out = n.to_value();
        return true;
    }
    return fail_peek(message::expected_value);
}

// One value has to fill the whole text: only whitespace may follow it, so "1 2" fails at column 3.
std::expected<Value, Error> parse(std::string_view text) {
    Reader reader(text);
    Value value;
    if (!reader.parse_value(value) || !reader.end_document()) {
        return std::unexpected(reader.take_error());
    }
    return value;
}

}  // namespace json
