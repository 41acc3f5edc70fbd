// json::Writer: JSON text output, compact or pretty-printed with a two-space indent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

enum class Style { compact, pretty };

// Sees each string value a writer writes (never an object key) and may write it itself: a
// caller can change values while writing a record, or note where they go, without a copy of
// the record. The writer has placed any separator before the value.
class WriteFilter {
  public:
    // True when the filter appended the value's whole JSON text (quotes included) to `out`,
    // or chose to leave it out; false lets the writer write `text` as usual.
    virtual bool write_string(std::string& out, std::string_view text) = 0;

  protected:
    WriteFilter() = default;
    WriteFilter(const WriteFilter&) = default;
    WriteFilter& operator=(const WriteFilter&) = default;
    ~WriteFilter() = default;
};

// Appends tokens to a text; the caller supplies a well-formed order of calls.
class Writer {
  public:
    Writer(std::string& out, Style style) : out_(out), pretty_(style == Style::pretty) {}
    Writer(std::string& out, Style style, WriteFilter* filter)
        : out_(out), pretty_(style == Style::pretty), filter_(filter) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Before each member of an object.
    void key(std::string_view name);

    void null();
    void boolean(bool b);
    void unsigned_integer(std::uint64_t n);
    void signed_integer(std::int64_t n);
    void floating(double d);  // non-finite numbers have no JSON form and are written as null
    void string(std::string_view s);
    void value(const Value& v);

  private:
    void before_value();
    void newline_indent();

    std::string& out_;
    bool pretty_;
    WriteFilter* filter_ = nullptr;
    int depth_ = 0;
    bool first_in_container_ = true;
    bool after_key_ = false;
};

// Appends s as a JSON string: quotes, backslash escapes, \u00XX for other control characters.
void write_escaped(std::string& out, std::string_view s);

std::string write_value(const Value& v, Style style = Style::compact);

}  // namespace json
