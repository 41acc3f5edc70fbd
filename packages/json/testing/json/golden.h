// Golden tables for the tests of every package: rows of an input and the exact text it must
// give, checked by one loop that names the failing row. For records, each reading path run on
// an input gives one text, either the record written back or "error: " and the reader's
// message, so a table of inputs and exact texts covers reading and writing together.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace json::testing {

inline std::string failure(const json::Error& error) {
    return "error: " + error.message();
}

// JSON text -> record -> compact JSON text (declaration order).
template <class T>
std::string text(std::string_view input) {
    auto record = json::read<T>(input);
    return record ? json::write(*record) : failure(record.error());
}

// JSON text -> record -> pretty JSON text.
template <class T>
std::string pretty(std::string_view input) {
    auto record = json::read<T>(input);
    return record ? json::write(*record, json::Style::pretty) : failure(record.error());
}

// JSON text -> value -> record -> compact JSON text: the offline cache's path.
template <class T>
std::string from_value(std::string_view input) {
    auto value = json::parse(input);
    if (!value) {
        return "parse " + failure(value.error());
    }
    auto record = json::from_value<T>(std::move(*value));
    return record ? json::write(*record) : failure(record.error());
}

// JSON text -> record -> value -> compact JSON text (keys sorted).
template <class T>
std::string to_value(std::string_view input) {
    auto record = json::read<T>(input);
    return record ? json::write_value(json::to_value(*record)) : failure(record.error());
}

// What a failing row is called: its name where it has one, else its input.
template <class Row>
std::string row_label(const Row& row) {
    if constexpr (requires { row.name; }) {
        return std::string(row.name);
    } else {
        return "input: " + std::string(row.input);
    }
}

// One row's answer against its expected text.
template <class Row>
void expect_row(const Row& row, const std::string& answer) {
    SCOPED_TRACE(row_label(row));
    EXPECT_EQ(answer, row.expected) << "input: " << row.input;
}

// A table whose rows (any type with `input` and `expected`, optionally `name`) all go through
// one function from the input to the text.
template <class Rows, class Answer>
void check_rows(const Rows& rows, Answer&& answer) {
    for (const auto& row : rows) {
        expect_row(row, answer(row.input));
    }
}

// A row that names its own reading path, for tables that mix paths and records.
struct Case {
    std::string_view name;
    std::string (*run)(std::string_view);
    std::string_view input;
    std::string_view expected;
};

inline void check(std::span<const Case> cases) {
    for (const Case& c : cases) {
        expect_row(c, c.run(c.input));
    }
}

// A record written both ways reads back to the same record on both paths.
template <class T>
void expect_round_trips(std::string_view input) {
    SCOPED_TRACE(input);
    auto record = json::read<T>(input);
    ASSERT_TRUE(record) << record.error().message();
    auto from_text = json::read<T>(json::write(*record, json::Style::pretty));
    ASSERT_TRUE(from_text) << from_text.error().message();
    EXPECT_EQ(*from_text, *record);
    auto from_value = json::from_value<T>(json::to_value(*record));
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, *record);
}

}  // namespace json::testing
