// UTF-8 primitives shared by the whole tree: strict decoding, encoding and validation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace json {

// Decodes the scalar value at text[at] and advances `at`; nothing (and `at` unchanged) for an
// ill-formed sequence: overlong forms, surrogates and values above U+10FFFF are refused. Then
// `ill_formed`, when given, receives the length of the sequence's maximal subpart (at least 1),
// the bytes that one U+FFFD stands for when the text is shown with replacements.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at,
                                    std::size_t* ill_formed = nullptr);

// Appends a scalar value (not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// True when the whole text is well-formed UTF-8. ASCII runs are checked a word at a time.
bool is_valid_utf8(std::string_view text);

}  // namespace json
