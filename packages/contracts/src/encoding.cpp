// encoding: base64 in both alphabets, hex, SHA-256 texts and the identifier rules.
#include "contracts/encoding.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"

namespace encoding {
namespace {

using ascii::is_digit;

// Turns bytes into base64 and hexadecimal text and back, and checks or compares the fixed text
// forms: timestamps, slugs, UUIDs and versions. Both base64 alphabets share one decoder and one
// encoder, which differ only in the constant table they are handed. The text rules mostly split
// their input with all_pieces and judge each piece. parse_semver is the only reader of versions,
// so validity and comparison follow the same grammar. Nothing here keeps state between calls.
constexpr bool is_lower_alnum(char c) {
    return is_digit(c) || ascii::is_lower(c);
}
constexpr bool is_identifier_char(char c) {
    return ascii::is_alnum(c) || c == '-';
}

constexpr std::uint8_t invalid = 0xFF;

// Maps each byte to its 6-bit value in one alphabet, or `invalid`.
constexpr std::array<std::uint8_t, 256> decode_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Built at compile time. The two tables differ only in values 62 and 63, so '+' and '/' are
// invalid in the URL table, as '-' and '_' are in the standard one.
constexpr auto standard_table = decode_table(standard_alphabet);
constexpr auto url_table = decode_table(url_alphabet);

// Decodes unpadded base64 in one alphabet into `dst`, which holds unpadded_size bytes. A
// decoder that refuses every character outside the alphabet, a length remainder of 1 and
// non-zero unused bits accepts exactly the texts that encode back to themselves, so no second
// encoding pass is needed.
bool decode_unpadded(std::string_view text, const std::array<std::uint8_t, 256>& table,
                     std::uint8_t* dst) {
    // A single left-over character holds 6 bits, too few for a byte, so no encoder produces that
    // length.
    const std::size_t remainder = text.size() % 4;
    if (remainder == 1) {
        return false;
    }
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = text.size() - remainder;
    // Collects the bits of every looked-up value so that the loop needs no branch per character.
    // The output may therefore already hold meaningless bytes when the function returns false.
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::uint8_t a = table[src[i]], b = table[src[i + 1]], c = table[src[i + 2]],
                           d = table[src[i + 3]];
        bad |= (a | b | c | d);
        // Four 6-bit values make 24 bits: "QUJD" gives 16, 20, 9 and 3, so n is 0x414243, the
        // bytes of "ABC".
        const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                (std::uint32_t{c} << 6) | std::uint32_t{d};
        *dst++ = static_cast<std::uint8_t>(n >> 16);
        *dst++ = static_cast<std::uint8_t>(n >> 8);
        *dst++ = static_cast<std::uint8_t>(n);
    }
    // `invalid` has the top two bits set, which no 6-bit value has.
    if ((bad & 0xC0) != 0) {
        return false;
    }
    if (remainder == 2) {
        // Two characters carry 12 bits for one byte, and the last 4 must be zero. "QQ" is 16, 16
        // and gives 0x41; "QR" ends in 17, whose low bits are 0001, and is refused.
        const std::uint8_t a = table[src[whole]], b = table[src[whole + 1]];
        *dst = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        return a != invalid && b != invalid && (b & 0x0F) == 0;
    }
    if (remainder == 3) {
        const std::uint8_t a = table[src[whole]], b = table[src[whole + 1]],
                           c = table[src[whole + 2]];
        // Three characters carry 18 bits for two bytes, and the last 2 must be zero. "QUI" is 16,
        // 20, 8 and gives 0x41 0x42; "QUK" ends in 10, whose low bits are 10, and is refused.
        dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        dst[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
        return a != invalid && b != invalid && c != invalid && (c & 0x03) == 0;
    }
    return true;
}

std::optional<Bytes> decode_unpadded(std::string_view text,
                                     const std::array<std::uint8_t, 256>& table) {
    // The size depends only on the length, so the function serves both alphabets. It must be
    // exact, because the decoder below gets a bare pointer and checks no bounds.
    const auto size = base64url_decoded_size(text.size());
    if (!size) {
        return std::nullopt;
    }
    Bytes out(*size);
    if (!decode_unpadded(text, table, out.data())) {
        return std::nullopt;
    }
    return out;
}

// Two output characters for each 12-bit value: three bytes take two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable pair_table(std::string_view alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The high 6 bits choose the first character and the low 6 the second: 0x414 splits into
        // 16 and 20, which is "QU".
        table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    }
    return table;
}

constexpr auto standard_pairs = pair_table(standard_alphabet);
constexpr auto url_pairs = pair_table(url_alphabet);

std::size_t encoded_size(std::size_t size, bool pad) {
    // For 4 bytes the padded size is 6 / 3 * 4 = 8, while the unpadded one is 4 for the whole
    // group plus 2 for the single byte left, 6 in all.
    return pad ? (size + 2) / 3 * 4 : size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// Writes exactly encoded_size(bytes.size(), pad) characters to dst.
void encode_into(std::span<const std::uint8_t> bytes, const PairTable& pairs, bool pad, char* dst) {
    const std::uint8_t* src = bytes.data();
    // Dividing before multiplying rounds down to whole groups of three: 5 bytes give 3.
    const std::uint8_t* const whole_end = src + bytes.size() / 3 * 3;
    for (; src != whole_end; src += 3, dst += 4) {
        const std::uint32_t n =
            (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
        std::memcpy(dst, pairs[n >> 12].data(), 2);
        std::memcpy(dst + 2, pairs[n & 0xFFF].data(), 2);
    }
    const std::size_t rest = bytes.size() % 3;
    if (rest == 0) {
        return;
    }
    // Absent bytes count as zero, which leaves the unused bits zero as the decoder demands. src[1]
    // may be read only when two bytes are left. The byte 0x41 alone makes n 0x410000 and the
    // characters "QQ".
    const std::uint32_t n =
        (std::uint32_t{src[0]} << 16) | (rest == 2 ? std::uint32_t{src[1]} << 8 : 0);
    std::memcpy(dst, pairs[n >> 12].data(), 2);
    // Two bytes need a third character but not a fourth, so only the first half of the pair is
    // used: 0x41 0x42 leaves 0x200, whose first character is 'I'.
    if (rest == 2) {
        *(dst + 2) = pairs[n & 0xFFF][0];
    }
    if (pad) {
        // rest + 1 characters are written by now, and the '=' signs fill the group up to four.
        std::memset(dst + rest + 1, '=', 3 - rest);
    }
}

std::string encode(std::span<const std::uint8_t> bytes, const PairTable& pairs, bool pad) {
    const std::size_t size = encoded_size(bytes.size(), pad);
    std::string out;
    // Returns the size it wrote, not the one it is given: g++ 12's library passes the grown
    // capacity there.
    out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
        encode_into(bytes, pairs, pad, dst);
        return size;
    });
    return out;
}

// Two digits at `text[at]` as a number; the caller has checked they are digits.
int two_digits(std::string_view text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be from 1 to 12, since it indexes the table.
    return month == 2 && is_leap_year(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Calls `piece` for each part of `text` between `separator`s, stopping at the first false.
template <class F>
bool all_pieces(std::string_view text, char separator, F&& piece) {
    // An empty text still yields one empty piece, and a separator at the end yields an empty last
    // piece: "a-" gives "a" and "". Callers rely on this to refuse doubled, leading and trailing
    // separators.
    while (true) {
        const std::size_t at = text.find(separator);
        if (!piece(text.substr(0, at))) {
            return false;
        }
        if (at == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(at + 1);
    }
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_identifier_char);
}

bool is_numeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Compares two digit texts as numbers: the longer is larger, equal lengths compare bytewise.
int compare_numbers(std::string_view a, std::string_view b) {
    // Works only for texts without leading zeros, where a longer number is larger: "9" is below
    // "10". Nothing is converted to an integer, so long numbers can't overflow.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    // A text of zeros alone becomes "0" rather than empty, so "000" and "0" compare equal.
    return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

int compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
    // Numbers compare by value, so "2" comes before "11", and a numeric identifier ranks below one
    // with letters or hyphens. Two identifiers that are not numeric compare bytewise.
    if (a_numeric && b_numeric) {
        return compare_numbers(without_leading_zeros(a), without_leading_zeros(b));
    }
    if (a_numeric != b_numeric) {
        return a_numeric ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half of the byte comes first: 0xAB becomes "ab".
        out[2 * i] = ascii::lower_hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = ascii::lower_hex_digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return hex_lower(digest);
}

bool is_sha256_text(std::string_view text) {
    // Upper-case digits are refused, so each digest has exactly one accepted text.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), ascii::is_lower_hex_digit);
}

std::optional<std::size_t> base64url_decoded_size(std::size_t text_size) {
    const std::size_t remainder = text_size % 4;
    if (remainder == 1) {
        return std::nullopt;
    }
    // Each whole group of four gives 3 bytes, and 2 or 3 characters left over give 1 or 2 more: 7
    // characters make 3 + 2 = 5 bytes.
    return text_size / 4 * 3 + (remainder == 0 ? 0 : remainder - 1);
}

bool decode_base64url_into(std::string_view text, std::span<std::uint8_t> out) {
    // The size test has to come first, because the decoder writes through a plain pointer. An
    // impossible length yields no size and equals no out.size(). After a refused character, out
    // may be partly overwritten.
    return base64url_decoded_size(text.size()) == out.size() &&
           decode_unpadded(text, url_table, out.data());
}

std::optional<Bytes> decode_base64url(std::string_view text) {
    return decode_unpadded(text, url_table);
}

std::optional<Bytes> decode_canonical_base64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Up to two "=" may close the text; none may stand anywhere else (the alphabet refuses
    // them), and the unpadded rest must leave a remainder of 2 or 3 characters.
    std::size_t padding = 0;
    // The test against text.size() keeps the index from wrapping on an empty text. "QQ==" loses
    // two signs and decodes "QQ"; "Q===" keeps one as "Q=", which the alphabet refuses.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    return decode_unpadded(text.substr(0, text.size() - padding), standard_table);
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
    return encode(bytes, url_pairs, false);
}

std::string encode_canonical_base64(std::span<const std::uint8_t> bytes) {
    return encode(bytes, standard_pairs, true);
}

std::size_t canonical_base64_size(std::size_t size) {
    return encoded_size(size, true);
}

bool encode_canonical_base64_into(std::span<const std::uint8_t> bytes, std::span<char> out) {
    // A buffer that is too large is refused as well as one too small, and nothing is written in
    // either case.
    if (out.size() != canonical_base64_size(bytes.size())) {
        return false;
    }
    encode_into(bytes, standard_pairs, true, out.data());
    return true;
}

bool is_valid_timestamp(std::string_view text) {
    if (text.size() != 24) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '\0' marks a position that must hold a digit; the cases below name the positions of the
        // fixed characters.
        char expected = '\0';
        switch (i) {
            case 4:
            case 7:
                expected = '-';
                break;
            case 10:
                expected = 'T';
                break;
            case 13:
            case 16:
                expected = ':';
                break;
            case 19:
                expected = '.';
                break;
            case 23:
                expected = 'Z';
                break;
            default:
                break;
        }
        if (expected != '\0' ? text[i] != expected : !is_digit(text[i])) {
            return false;
        }
    }
    // The loop has shown that these positions hold digits, which two_digits requires.
    const int year = two_digits(text, 0) * 100 + two_digits(text, 2);
    const int month = two_digits(text, 5);
    const int day = two_digits(text, 8);
    // The month range is tested before days_in_month uses the month as an index. The three
    // millisecond digits need no range, and a leap second such as 23:59:60 is refused.
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) &&
           two_digits(text, 11) <= 23 && two_digits(text, 14) <= 59 && two_digits(text, 17) <= 59;
}

bool is_valid_slug(std::string_view text) {
    // The empty text is one empty piece, so it fails here without a test of its own.
    return text.size() <= 64 && all_pieces(text, '-', [](std::string_view piece) {
               return !piece.empty() && std::all_of(piece.begin(), piece.end(), is_lower_alnum);
           });
}

bool is_valid_uuid(std::string_view text) {
    constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
    std::size_t index = 0;
    const bool pieces_ok = all_pieces(text, '-', [&](std::string_view piece) {
        // The index test comes first so that a sixth piece doesn't read past the five lengths.
        // Each piece of the right length moves index on by one.
        return index < lengths.size() && piece.size() == lengths[index++] &&
               std::all_of(piece.begin(), piece.end(), ascii::is_lower_hex_digit);
    });
    // Catches texts that end early, where every piece fitted but fewer than five came.
    return pieces_ok && index == lengths.size();
}

std::optional<ParsedVersion> parse_semver(std::string_view text) {
    if (text.size() > 64) {
        return std::nullopt;
    }
    // Build metadata is cut off first because it may contain hyphens: in "1.2.3+a-b" the '-'
    // doesn't start a pre-release. It is checked but not kept.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        if (!all_pieces(text.substr(plus + 1), '.', is_identifier)) {
            return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    ParsedVersion version;
    // Only the first hyphen separates; later ones belong to the identifiers, as in "1.0.0-x-y-z".
    // Without a hyphen, pre stays unset, which marks a release.
    if (const std::size_t minus = text.find('-'); minus != std::string_view::npos) {
        std::vector<std::string> pre;
        if (!all_pieces(text.substr(minus + 1), '.', [&](std::string_view id) {
                pre.emplace_back(id);
                return is_identifier(id);
            })) {
            return std::nullopt;
        }
        version.pre = std::move(pre);
        text = text.substr(0, minus);
    }
    std::array<std::string*, 3> core{&version.major, &version.minor, &version.patch};
    std::size_t index = 0;
    const bool core_ok = all_pieces(text, '.', [&](std::string_view number) {
        // The count is tested before the write, so a fourth number can't run past the array. "0"
        // is accepted but "01" is not, which also gives compare_numbers the form it needs.
        if (index == core.size() || !is_numeric(number) ||
            (number.size() > 1 && number[0] == '0')) {
            return false;
        }
        *core[index++] = number;
        return true;
    });
    if (!core_ok || index != core.size()) {
        return std::nullopt;
    }
    return version;
}

bool is_valid_semver(std::string_view text) {
    return parse_semver(text).has_value();
}

std::int8_t compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_semver(a);
    const auto vb = parse_semver(b);
    if (!va || !vb) {
        // -2 lies outside the ordering results -1, 0 and 1, so callers must test for it before
        // they treat a negative result as "older".
        return -2;
    }
    for (const auto member :
         {&ParsedVersion::major, &ParsedVersion::minor, &ParsedVersion::patch}) {
        if (const int c = compare_numbers((*va).*member, (*vb).*member); c != 0) {
            return static_cast<std::int8_t>(c);
        }
    }
    // With equal core numbers, a version with a pre-release ranks below the one without:
    // 1.0.0-rc.1 comes before 1.0.0.
    if (!va->pre || !vb->pre) {
        if (va->pre.has_value() == vb->pre.has_value()) {
            return 0;
        }
        return va->pre ? -1 : 1;
    }
    const auto& pa = *va->pre;
    const auto& pb = *vb->pre;
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        if (const int c = compare_identifiers(pa[i], pb[i]); c != 0) {
            return static_cast<std::int8_t>(c);
        }
    }
    // All shared identifiers are equal here, so the shorter list ranks lower: "alpha" comes before
    // "alpha.1".
    if (pa.size() == pb.size()) {
        return 0;
    }
    return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace encoding
