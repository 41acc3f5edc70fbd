// json::Reader: the strict pull reader over JSON text, and json::parse into a Value.
//
// The reader works straight on the bytes. Typed readers (records, lists, maps, enumerations)
// drive it token by token, so a document becomes a record without an intermediate Value.
// Every error carries the line and the column where reading stopped: the number of bytes of
// that line up to and including the last byte read, or, for errors about the byte just ahead
// ("peek" errors), including that byte too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/value.h"

namespace json {

// Arrays and objects may nest 127 levels; the 128th level fails.
inline constexpr int nesting_limit = 128;

// A number as the reader classifies it: without fraction or exponent it is unsigned when it
// fits 0..2^64-1 and signed when it fits -2^63..-1; everything else (and -0) is a double.
struct Number {
    Kind kind = Kind::u64;  // u64, i64 or f64
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    Found found() const;
    Value to_value() const;
};

// Sees each string value a typed read takes from the text (never an object key) and may
// rewrite it before it is stored: a caller can change values while reading a record without a
// Value in between. Keys, skipped values and the texts of error messages are left alone.
class StringFilter {
  public:
    virtual void apply(std::string& text) = 0;

  protected:
    StringFilter() = default;
    StringFilter(const StringFilter&) = default;
    StringFilter& operator=(const StringFilter&) = default;
    ~StringFilter() = default;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    Reader(std::string_view text, StringFilter* filter) : text_(text), filter_(filter) {}

    // ---- bytes ----
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void eat() { ++pos_; }
    int next() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1; }
    // Skips space, tab, line feed and carriage return; gives the next byte or -1 at the end.
    int skip_whitespace();

    // ---- errors: each returns false so that callers can `return r.fail_...(...)` ----
    // At the last byte read.
    bool fail_here(std::string_view text);
    // Including the byte ahead.
    bool fail_peek(std::string_view text);
    // Without a position yet: the enclosing reader places it where it finishes (fix_position).
    bool fail_unplaced(std::string text);
    void fix_position();
    bool failed() const { return error_.has_value(); }
    Error take_error();

    // ---- nesting ----
    // Takes a level before an opening bracket or brace; fails at the limit.
    bool enter();
    void leave() { ++remaining_depth_; }

    // ---- tokens ----
    // After the first letter was eaten: the rest of true, false or null.
    bool parse_ident(std::string_view rest);
    // After the opening quote: appends the decoded text to out.
    bool parse_string(std::string& out);
    // The same, but gives a view: into the text when the string has no escapes, else into
    // scratch (which it overwrites).
    bool parse_string_view(std::string_view& out, std::string& scratch);
    // The same, but for a value whose text is dropped.
    bool skip_string();
    // Hands a string value just read to the filter, if there is one.
    void filter_string(std::string& text) {
        if (filter_ != nullptr) {
            filter_->apply(text);
        }
    }
    // At the first digit, or after the minus sign when positive is false.
    bool parse_number(bool positive, Number& out);
    // Any JSON value, checked and dropped.
    bool skip_value();
    // Any JSON value into a Value.
    bool parse_value(Value& out);

    // The wrong kind of value ahead: reads it to tell what it is, then fails with the
    // invalid-type message and the expectation. Brackets and braces are told without reading.
    bool fail_invalid_type(std::string_view expected);

    // ---- arrays and objects, after the opening bracket or brace was eaten ----
    enum class Step { item, end, error };
    // Before each element: Step::item with the element's first byte ahead, or Step::end at "]".
    Step next_element(bool& first);
    // Before each member: Step::item with the key read into key, or Step::end at "}".
    Step next_key(bool& first, std::string& key);
    // The same, with the key as a view (into the text, or into scratch).
    Step next_key_view(bool& first, std::string_view& key, std::string& scratch);
    // Between key and value.
    bool object_colon();
    // After the last element or member: the closing bracket or brace.
    bool end_array();
    bool end_object();
    // After the whole document: only whitespace may follow.
    bool end_document();

    std::size_t offset() const { return pos_; }

  private:
    // Before an element or member: the byte that starts it, entry_end at the closing byte, or
    // entry_fault after a fault (a missing or trailing comma, the end of the text).
    static constexpr int entry_end = -2;
    static constexpr int entry_fault = -3;
    int entry_start(bool& first, char close, std::string_view eof_text,
                    std::string_view separator_text);

    Position position_at(std::size_t index) const;
    bool parse_escape(std::string* out);
    bool parse_unicode_escape(std::string* out);
    bool read_hex4(std::uint32_t& out);
    bool finish_float(std::size_t start, Number& out);
    bool parse_value_at_depth(Value& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = nesting_limit;
    std::optional<Error> error_;
    bool error_placed_ = false;
    StringFilter* filter_ = nullptr;
    // Scratch stacks for building arrays and objects with exactly sized blocks.
    std::vector<Value> values_;
    std::vector<Member> members_;
    std::string scratch_;
};

// Parses a whole JSON text into a value (a repeated key keeps its last value).
std::expected<Value, Error> parse(std::string_view text);

}  // namespace json
