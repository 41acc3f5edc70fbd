/*
 * Decodes, encodes and checks UTF-8. lead_of tells from the first byte how long a sequence is and
 * what its second byte may be; decode_utf8 then gathers the payload six bits at a time, and
 * is_valid_utf8 repeats that over the whole text, with a shortcut for runs of ASCII. append_utf8
 * goes the other way, from code point to bytes.
 */
#include "json/utf8.h"

#include <cstdint>
#include <cstring>

namespace json {

namespace {

// What a first byte starts: the sequence's length (0 when no sequence starts with it), its
// payload bits, and the range of the second byte, which rules out overlong forms, surrogates
// and values above U+10FFFF.
struct Lead {
    std::size_t length = 0;
    char32_t bits = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

constexpr Lead lead_of(unsigned char b0) {
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return {2, b0 & 0x1Fu};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After 0xED the second byte stops at 0x9F: ED A0 80 would be U+D800, a surrogate.
        return {3, b0 & 0x0Fu, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        return {4, b0 & 0x07u, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

}  // namespace

// Moves at on success alone. At the end of the text ill_formed is left untouched; for a bad
// sequence it gets the number of bytes accepted before the failure, at least 1: E2 82 41 gives 2.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at,
                                    std::size_t* ill_formed) {
    if (at >= text.size()) {
        return std::nullopt;
    }
    const auto b0 = static_cast<unsigned char>(text[at]);
    if (b0 < 0x80) {
        ++at;
        return b0;
    }
    const Lead lead = lead_of(b0);
    char32_t cp = lead.bits;
    std::size_t k = 1;
    if (lead.length != 0) {
        for (; k < lead.length && at + k < text.size(); ++k) {
            const auto b = static_cast<unsigned char>(text[at + k]);
            if (b < (k == 1 ? lead.low : 0x80) || b > (k == 1 ? lead.high : 0xBF)) {
                break;
            }
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (k == lead.length) {
            at += k;
            return cp;
        }
    }
    if (ill_formed != nullptr) {
        *ill_formed = k;
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC lands here and becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, 8);
            // ASCII bytes have the top bit clear, so one test covers eight of them, in whichever
            // byte order they load.
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        if (!decode_utf8(text, at)) {
            return false;
        }
    }
    return true;
}

}  // namespace json
