// encoding: the text forms shared by signed documents and the launcher's own files —
// lower-case hex and SHA-256 texts, strict base64url, canonical base64, timestamps, slugs,
// UUID texts, semantic versions with their precedence, and safe integers read from JSON.
// Every check works on UTF-8 bytes; every length is a count of bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"

namespace encoding {

using Bytes = std::vector<std::uint8_t>;

// Views text as bytes, for the functions below that take bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// True when the text is exactly 64 bytes of 0-9 and a-f (the form of every SHA-256 text).
bool is_sha256_text(std::string_view text);

// Strict unpadded base64url (RFC 4648 section 5): nothing when the text is not canonical.
std::optional<Bytes> decode_base64url(std::string_view text);
// Canonical padded base64 (RFC 4648 section 4): nothing when the text is not canonical.
std::optional<Bytes> decode_canonical_base64(std::string_view text);
// The number of bytes that base64url text of `text_size` characters decodes to; nothing for
// a length that no such text has.
std::optional<std::size_t> base64url_decoded_size(std::size_t text_size);
// Decodes strict base64url into `out`, which must hold exactly base64url_decoded_size bytes;
// false (with `out` left in no particular state) when the text is not canonical. Lets a caller
// decode into memory of its own, behind a prefix.
bool decode_base64url_into(std::string_view text, std::span<std::uint8_t> out);
std::string encode_base64url(std::span<const std::uint8_t> bytes);
std::string encode_canonical_base64(std::span<const std::uint8_t> bytes);
// The length of the canonical base64 text of `size` bytes.
std::size_t canonical_base64_size(std::size_t size);
// Writes the canonical base64 text of `bytes` into `out`, for text built in memory of the
// caller's own; false (nothing written) unless `out` holds exactly canonical_base64_size
// characters.
bool encode_canonical_base64_into(std::span<const std::uint8_t> bytes, std::span<char> out);

// YYYY-MM-DDTHH:MM:SS.mmmZ with a real Gregorian date and no leap second.
bool is_valid_timestamp(std::string_view text);
// 1 to 64 bytes: runs of a-z and 0-9 joined by single hyphens.
bool is_valid_slug(std::string_view text);
// Five hyphen-separated groups of 8, 4, 4, 4 and 12 lower-case hex digits.
bool is_valid_uuid(std::string_view text);

struct ParsedVersion {
    // The core numbers kept as digit texts, so any length within the 64-byte limit is fine.
    std::string major;
    std::string minor;
    std::string patch;
    // Absent, or a non-empty list of pre-release identifiers. Build metadata is not kept.
    std::optional<std::vector<std::string>> pre;
    bool operator==(const ParsedVersion&) const = default;
};

std::optional<ParsedVersion> parse_semver(std::string_view text);
bool is_valid_semver(std::string_view text);
// -1 when a precedes b, 0 for equal precedence, 1 when a follows b, -2 when either text is
// not a version. Callers compare with == 1 and == -1, never with < 0.
std::int8_t compare_versions(std::string_view a, std::string_view b);

// The largest safe integer, 2^53 - 1.
inline constexpr std::uint64_t max_safe_integer = 9007199254740991ULL;
inline constexpr std::string_view safe_integer_expectation = "a whole number from 0 to 2^53 - 1";

// A whole number from 0 to 2^53 - 1 read from a JSON number; 2.0 and 1e3 read as 2 and 1000.
std::expected<std::uint64_t, json::Error> safe_integer(const json::Value& value);
// The same rule without the message, for the shape check.
bool is_safe_integer(const json::Value& value);
// The same rule for the next value of a JSON text being read.
bool read_safe_integer(json::Reader& reader, std::uint64_t& out);

// A member of a signed record that holds a safe integer: read by the rule above, used as an
// unsigned 64-bit number.
struct SafeInteger {
    std::uint64_t value = 0;
    constexpr operator std::uint64_t() const { return value; }
};

}  // namespace encoding

template <>
struct json::Codec<encoding::SafeInteger> {
    static bool read(Reader& r, encoding::SafeInteger& out) {
        return encoding::read_safe_integer(r, out.value);
    }
    static bool read_value(const Value& v, encoding::SafeInteger& out, ValueErrors& e) {
        auto n = encoding::safe_integer(v);
        if (!n) {
            return e.fail(n.error().reason());
        }
        out.value = *n;
        return true;
    }
    static void write(Writer& w, encoding::SafeInteger n) { w.unsigned_integer(n.value); }
    static Value to_value(encoding::SafeInteger n) { return Value(n.value); }
};
