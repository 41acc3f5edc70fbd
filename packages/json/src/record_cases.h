// For the record tests: one input read on both paths, each answer written back as compact
// JSON ("ok: ...") or given as its error ("error: ..."), against the expected texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/record_codec.h"

namespace json_record_testing {

template <class T>
std::string from_text(std::string_view text) {
    auto r = json::read<T>(text);
    return r ? "ok: " + json::write(*r) : "error: " + r.error().message();
}

template <class T>
std::string from_value(std::string_view text) {
    auto v = json::parse(text);
    if (!v) {
        return "unparsable";
    }
    auto r = json::from_value<T>(*v);
    return r ? "ok: " + json::write(*r) : "error: " + r.error().message();
}

struct Case {
    std::string input;
    std::string text;   // result of reading from text
    std::string value;  // result of reading from the parsed value; "same" when equal to text
};

template <class T>
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(from_text<T>(c.input), c.text) << "text path, input: " << c.input;
        EXPECT_EQ(from_value<T>(c.input), c.value == "same" ? c.text : c.value)
            << "value path, input: " << c.input;
    }
}

// Drops a leading "@" from every string value it sees, and remembers what it saw.
struct DropMark final : json::StringFilter {
    std::vector<std::string> seen;
    void apply(std::string& text) override {
        seen.push_back(text);
        if (text.starts_with('@')) {
            text.erase(0, 1);
        }
    }
};

// What a filter does to a value: every string value, never a key.
inline void drop_marks(json::Value& v) {
    if (v.is_array()) {
        for (auto& item : v.as_array()) {
            drop_marks(item);
        }
    } else if (v.is_object()) {
        for (auto& member : v.as_object()) {
            drop_marks(member.value);
        }
    } else if (v.is_string() && v.as_string().starts_with('@')) {
        v = json::Value(v.as_string().substr(1));
    }
}

template <class T>
std::string filtered_from_text(std::string_view text, DropMark& filter) {
    auto r = json::read<T>(text, filter);
    return r ? "ok: " + json::write(*r) : "error: " + r.error().message();
}

template <class T>
std::string filtered_from_value(std::string_view text) {
    auto v = json::parse(text);
    drop_marks(*v);
    auto r = json::from_value<T>(*v);
    return r ? "ok: " + json::write(*r) : "error: " + r.error().message();
}

}  // namespace json_record_testing
