// What every record reader's fuzz target checks: whatever a reader accepts, on the text path or
// the value path, its writer writes as text that reads back to the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"

namespace json::fuzzing {

// Stops the run where libFuzzer reports it, the failed check on top of the stack.
[[noreturn]] inline void fail() {
    __builtin_trap();
}

template <class T>
void check_reads_back(const T& record) {
    const std::string written = json::write(record, json::Style::compact);
    const auto again = json::read<T>(written);
    if (!again || !(*again == record)) {
        fail();
    }
}

// Reads the text as T on the text path and, when the text parsed, on the value path.
template <class T>
void read_both_ways(std::string_view text, const std::expected<Value, Error>& value) {
    if (const auto record = json::read<T>(text)) {
        check_reads_back(*record);
    }
    if (value) {
        if (const auto record = json::from_value<T>(*value)) {
            check_reads_back(*record);
        }
    }
}

// Reads the text as each of the records, so one corpus serves a whole family of files.
template <class... T>
void read_each(std::string_view text) {
    const auto value = json::parse(text);
    (read_both_ways<T>(text, value), ...);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace json::fuzzing
