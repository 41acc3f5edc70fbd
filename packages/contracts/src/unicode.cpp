// unicode: strict UTF-8 decoding, the NFC check and the full upper-case mapping.
#include "contracts/unicode.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "unicode_tables.h"

namespace unicode {
namespace {

using namespace tables;

// Hangul syllables compose and decompose by arithmetic (Unicode chapter 3.12).
constexpr char32_t s_base = 0xAC00, l_base = 0x1100, v_base = 0x1161, t_base = 0x11A7;
constexpr char32_t l_count = 19, v_count = 21, t_count = 28;
// One leading consonant covers 21 * 28 = 588 syllables and all 19 cover 11172, so the syllables
// run from U+AC00 to U+D7A3.
constexpr char32_t n_count = v_count * t_count, s_count = l_count * n_count;

// Below this every character is a starter whose NFC quick check is Yes.
constexpr char32_t first_mark = 0x300;

// Needs rows sorted by `first` that do not overlap. The search finds the first row that starts
// after cp, so only the row before it can hold cp; a gap between rows gives null.
template <class Row>
const Row* find_range(const Row* rows, std::size_t count, char32_t cp) {
    const Row* end = rows + count;
    const Row* it =
        std::upper_bound(rows, end, cp, [](char32_t c, const Row& row) { return c < row.first; });
    if (it == rows) {
        return nullptr;
    }
    --it;
    return cp <= it->last ? it : nullptr;
}

std::uint8_t combining_class(char32_t cp) {
    if (cp < first_mark) {
        return 0;
    }
    const auto* row = find_range(combining_classes, combining_class_count, cp);
    return row ? row->combining_class : 0;
}

const Decomposition* find_decomposition(char32_t cp) {
    const Decomposition* end = decompositions + decomposition_count;
    const Decomposition* it =
        std::lower_bound(decompositions, end, cp,
                         [](const Decomposition& d, char32_t c) { return d.code_point < c; });
    return it != end && it->code_point == cp ? it : nullptr;
}

// Appends the full decomposition of cp to `out`, in text order but not yet sorted by combining
// class; normalize_nfc does that afterwards.
void decompose(char32_t cp, std::vector<char32_t>& out) {
    if (cp >= s_base && cp < s_base + s_count) {
        const char32_t s = cp - s_base;
        out.push_back(l_base + s / n_count);
        out.push_back(v_base + (s % n_count) / t_count);
        // Remainder 0 means no trailing consonant. U+AC01 has s = 1 and gives U+1100, U+1161,
        // U+11A8, while U+AC00 gives just the first two.
        if (s % t_count != 0) {
            out.push_back(t_base + s % t_count);
        }
        return;
    }
    // The first decomposable character is U+00C0.
    const Decomposition* d = cp >= 0xC0 ? find_decomposition(cp) : nullptr;
    if (d == nullptr) {
        out.push_back(cp);
        return;
    }
    // A table row holds one step of at most two code points, so the parts are decomposed again:
    // U+0390 becomes U+03CA U+0301, and U+03CA then becomes U+03B9 U+0308.
    decompose(d->first, out);
    if (d->second != 0) {
        decompose(d->second, out);
    }
}

// The primary composite of two characters, or 0.
char32_t compose_pair(char32_t first, char32_t second) {
    if (first >= l_base && first < l_base + l_count && second >= v_base &&
        second < v_base + v_count) {
        return s_base + ((first - l_base) * v_count + (second - v_base)) * t_count;
    }
    // Only a syllable without a trailing consonant can take one, hence the remainder test. t_base
    // itself stands for "none" and is excluded: U+AC00 with U+11A8 gives U+AC01.
    if (first >= s_base && first < s_base + s_count && (first - s_base) % t_count == 0 &&
        second > t_base && second < t_base + t_count) {
        return first + (second - t_base);
    }
    const Composition* end = compositions + composition_count;
    const Composition* it = std::lower_bound(
        compositions, end, std::pair{first, second},
        [](const Composition& c, const std::pair<char32_t, char32_t>& key) {
            // The comparison must follow the table's order, first character and then second, or
            // the binary search misses pairs.
            return c.first != key.first ? c.first < key.first : c.second < key.second;
        });
    return it != end && it->first == first && it->second == second ? it->composite : 0;
}

// Canonical decomposition, canonical ordering and canonical composition of code points.
std::vector<char32_t> normalize_nfc(const std::vector<char32_t>& input) {
    std::vector<char32_t> buf;
    buf.reserve(input.size() + 8);
    for (const char32_t cp : input) {
        decompose(cp, buf);
    }
    // Stable sort of every run of non-starters by combining class.
    for (std::size_t i = 1; i < buf.size(); ++i) {
        const std::uint8_t cls = combining_class(buf[i]);
        if (cls == 0) {
            continue;
        }
        std::size_t j = i;
        while (j > 0) {
            const std::uint8_t prev = combining_class(buf[j - 1]);
            // Stopping at an equal class keeps such marks in their order, and stopping at class 0
            // keeps marks behind their starter. U+0301 (230) before U+0323 (220) is swapped.
            if (prev == 0 || prev <= cls) {
                break;
            }
            std::swap(buf[j - 1], buf[j]);
            --j;
        }
    }
    if (buf.empty()) {
        return buf;
    }
    std::size_t starter = 0;
    // 256 is above every combining class, so when the text opens with a mark, the character right
    // after it cannot merge into that mark.
    int last_class = combining_class(buf[0]) == 0 ? 0 : 256;
    std::size_t out = 1;
    for (std::size_t i = 1; i < buf.size(); ++i) {
        const char32_t cp = buf[i];
        const int cls = combining_class(cp);
        const char32_t composite = compose_pair(buf[starter], cp);
        // A mark may merge if the last kept character is the starter itself or has a lower class.
        // In a, U+0305, U+0301 both marks have class 230, so U+0301 is blocked and stays separate.
        // A merge leaves last_class alone, because the merged mark no longer stands in between.
        if (composite != 0 && (last_class < cls || last_class == 0)) {
            buf[starter] = composite;
            continue;
        }
        if (cls == 0) {
            starter = out;
        }
        last_class = cls;
        // Compacts in place: `out` does not pass `i`, so no unread character is overwritten.
        buf[out++] = cp;
    }
    buf.resize(out);
    return buf;
}

// One malformed sequence fails the whole text. The byte count is enough room, since a code point
// takes at least one byte.
std::optional<std::vector<char32_t>> decode_all(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto cp = decode_utf8(text, at);
        if (!cp) {
            return std::nullopt;
        }
        out.push_back(*cp);
    }
    return out;
}

const UpperMapping* find_upper(char32_t cp) {
    const UpperMapping* end = upper_mappings + upper_mapping_count;
    const UpperMapping* it =
        std::lower_bound(upper_mappings, end, cp,
                         [](const UpperMapping& m, char32_t c) { return m.code_point < c; });
    return it != end && it->code_point == cp ? it : nullptr;
}

}  // namespace

std::string_view data_version() {
    return unicode_version;
}

bool is_nfc(std::string_view text) {
    // Quick check (UAX #15): No, or marks out of canonical order, settle it; Maybe needs the
    // full normalisation.
    std::uint8_t last_class = 0;
    bool maybe = false;
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            last_class = 0;
            continue;
        }
        const auto cp = decode_utf8(text, at);
        if (!cp) {
            return false;
        }
        // Such a character cannot fail the check, so both table searches are skipped; it still
        // ends the current run of marks.
        if (*cp < first_mark) {
            last_class = 0;
            continue;
        }
        const std::uint8_t cls = combining_class(*cp);
        if (cls != 0 && last_class > cls) {
            return false;
        }
        if (const auto* qc = find_range(nfc_quick_check, nfc_quick_check_count, *cp)) {
            if (qc->value == QuickCheck::no) {
                return false;
            }
            maybe = true;
        }
        last_class = cls;
    }
    if (!maybe) {
        return true;
    }
    // The text is in NFC exactly when normalising changes nothing. For e with U+0301 the result is
    // the single U+00E9, so the answer is false.
    const auto code_points = decode_all(text);
    return code_points && normalize_nfc(*code_points) == *code_points;
}

std::optional<std::string> to_nfc(std::string_view text) {
    const auto code_points = decode_all(text);
    if (!code_points) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : normalize_nfc(*code_points)) {
        append_utf8(out, cp);
    }
    return out;
}

std::string to_upper_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (static_cast<unsigned char>(c) < 0x80) {
            out += ascii::to_upper(c);
            ++at;
            continue;
        }
        const std::size_t start = at;
        const auto cp = decode_utf8(text, at);
        if (!cp) {
            // A byte that does not decode is copied as it stands and decoding resumes at the next,
            // so there is no failure result.
            out += text[at++];
            continue;
        }
        const UpperMapping* m = find_upper(*cp);
        if (m == nullptr) {
            out.append(text.substr(start, at - start));
            continue;
        }
        // The result can be longer than the input character: U+FB03 gives F, F, I. Zeros are
        // unused places and must not be written as NUL characters.
        for (const char32_t u : m->upper) {
            if (u != 0) {
                append_utf8(out, u);
            }
        }
    }
    return out;
}

}  // namespace unicode
