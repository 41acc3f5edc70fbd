// Launch options: storage under "gameOptions", the checks, and the arguments split.
#include "play/options.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <utility>

#include "json/utf8.h"
#include "play/failures.h"

namespace play::options {
namespace {

// Names one member of settings.kept, an object that holds the launch options of each game under
// its slug.
constexpr std::string_view options_key = "gameOptions";

core::CoreError unclosed_quote() {
    return core::CoreError::from(failures::unclosed_quote);
}

// Both ends are inclusive. A table of these must be sorted by first and have no overlaps, because
// in() searches it by halves.
struct Range {
    char32_t first;
    char32_t last;
};

// Unicode's White_Space property.
constexpr std::array white_space{
    Range{0x09, 0x0D},     Range{0x20, 0x20},     Range{0x85, 0x85},     Range{0xA0, 0xA0},
    Range{0x1680, 0x1680}, Range{0x2000, 0x200A}, Range{0x2028, 0x2029}, Range{0x202F, 0x202F},
    Range{0x205F, 0x205F}, Range{0x3000, 0x3000},
};

// Characters that show nothing by themselves: controls, separators other than the space,
// format characters, private use and noncharacters. Unassigned code points are not listed.
constexpr std::array non_printable{
    Range{0x00, 0x1F},       Range{0x7F, 0xA0},        Range{0xAD, 0xAD},
    Range{0x600, 0x605},     Range{0x61C, 0x61C},      Range{0x6DD, 0x6DD},
    Range{0x70F, 0x70F},     Range{0x890, 0x891},      Range{0x8E2, 0x8E2},
    Range{0x1680, 0x1680},   Range{0x180E, 0x180E},    Range{0x2000, 0x200F},
    Range{0x2028, 0x202F},   Range{0x205F, 0x2064},    Range{0x2066, 0x206F},
    Range{0x3000, 0x3000},   Range{0xD800, 0xF8FF},    Range{0xFDD0, 0xFDEF},
    Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},    Range{0xFFFE, 0xFFFF},
    Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD},  Range{0x13430, 0x1343F},
    Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A},  Range{0xE0001, 0xE0001},
    Range{0xE0020, 0xE007F}, Range{0xF0000, 0x10FFFF},
};

// upper_bound finds the first range that starts after c, so the range before it is the only one
// that can hold c. For 0x85 in white_space it stops at 0xA0 and the range before ends at 0x85, a
// match; for 0x21 it stops at 0x85 and the range before ends at 0x20, no match.
template <std::size_t N>
bool in(const std::array<Range, N>& table, char32_t c) {
    const auto* at = std::upper_bound(table.begin(), table.end(), c,
                                      [](char32_t v, const Range& r) { return v < r.first; });
    // When c lies below the whole table, as 0x08 does in white_space, there is no previous range
    // to look at.
    return at != table.begin() && c <= std::prev(at)->last;
}

// True for the last two code points of a plane: 0x1FFFE and 0x1FFFF both give 0xFFFE under the
// mask. This spares the table an entry for each plane.
bool is_noncharacter_plane_end(char32_t c) {
    return (c & 0xFFFE) == 0xFFFE;
}

// One character of the text: its scalar value and its bytes. A byte that does not start a
// well-formed sequence stands for itself.
struct Char {
    char32_t value;
    // A view into the text given to Chars, so it must not outlive that text.
    std::string_view bytes;
};

// Walks a text one character at a time without copying it. Call next() only while done() is false;
// each call moves on by at least one byte, so a loop over malformed text still ends.
class Chars {
  public:
    explicit Chars(std::string_view text) : text_(text) {}
    bool done() const { return at_ >= text_.size(); }
    Char next() {
        const std::size_t start = at_;
        if (const auto c = json::decode_utf8(text_, at_)) {
            return Char{*c, text_.substr(start, at_ - start)};
        }
        ++at_;
        // Without the cast a byte above 0x7F would turn into a huge value where char is signed.
        return Char{static_cast<unsigned char>(text_[start]), text_.substr(start, 1)};
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

bool is_default(const settings::LaunchOptions& options) {
    return options == settings::LaunchOptions{};
}

}  // namespace

bool is_white_space(char32_t c) {
    return in(white_space, c);
}

// The plain space counts as printable, but the no-break space 0xA0 does not.
bool is_printable(char32_t c) {
    return !in(non_printable, c) && !is_noncharacter_plane_end(c);
}

// Makes a name readable in a message: what can't be seen is written as an escape, and quotes and
// backslashes are escaped so that the closing quote stays unambiguous.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    Chars chars(name);
    while (!chars.done()) {
        const Char c = chars.next();
        switch (c.value) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case 0:
                out += "\\0";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            default:
                if (is_printable(c.value)) {
                    out += c.bytes;
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.value));
                }
        }
    }
    out += '"';
    return out;
}

// Splits by quotes, backslashes and white space alone; other characters, such as $ or *, stay as
// written. Text without words gives an empty list.
std::expected<std::vector<std::string>, core::CoreError> split_args(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool started = false;
    Chars chars(text);
    while (!chars.done()) {
        const Char c = chars.next();
        // Only reached outside quotes. A run of white space ends one word at most, since started
        // is false after the first.
        if (is_white_space(c.value)) {
            if (started) {
                words.push_back(std::exchange(word, {}));
                started = false;
            }
            continue;
        }
        // Tracked apart from word, because '' and "" must give an empty argument though no
        // character was added.
        started = true;
        if (c.value == U'\\') {
            if (!chars.done()) {
                word += chars.next().bytes;
            }
        } else if (c.value == U'\'') {
            // A backslash is ordinary here. The closing quote doesn't end the word, so 'it''s'
            // gives its.
            for (;;) {
                if (chars.done()) {
                    return std::unexpected(unclosed_quote());
                }
                const Char q = chars.next();
                if (q.value == U'\'') {
                    break;
                }
                word += q.bytes;
            }
        } else if (c.value == U'"') {
            for (;;) {
                if (chars.done()) {
                    return std::unexpected(unclosed_quote());
                }
                const Char q = chars.next();
                if (q.value == U'"') {
                    break;
                }
                if (q.value != U'\\') {
                    word += q.bytes;
                    continue;
                }
                if (chars.done()) {
                    return std::unexpected(unclosed_quote());
                }
                const Char escaped = chars.next();
                // In double quotes a backslash escapes only a quote or another backslash. Before
                // anything else it is kept, so "\n" gives a backslash and an n.
                if (escaped.value != U'"' && escaped.value != U'\\') {
                    word += q.bytes;
                }
                word += escaped.bytes;
            }
        } else {
            word += c.bytes;
        }
    }
    if (started) {
        words.push_back(std::move(word));
    }
    // NUL is not white space, so each one in the text ends up in a word and is found here. Process
    // arguments end at the first NUL, which would cut such a word short.
    for (const auto& w : words) {
        if (w.find('\0') != std::string::npos) {
            return std::unexpected(core::CoreError::from(failures::nul_in_arguments));
        }
    }
    return words;
}

// Reports the first failure only, in the order length, quotes and NUL, count, then variables.
std::expected<void, core::CoreError> validate(const settings::LaunchOptions& options) {
    if (options.extraArgs.size() > max_extra_args_bytes) {
        return std::unexpected(core::CoreError::from(failures::arguments_too_long));
    }
    // Only the success matters here; the words are dropped.
    if (auto words = split_args(options.extraArgs); !words) {
        return std::unexpected(std::move(words.error()));
    }
    if (options.env.size() > max_env_vars) {
        return std::unexpected(core::CoreError::from(failures::too_many_variables));
    }
    for (const auto& [name, value] : options.env) {  // the map keeps byte order of the names
        // The explicit length 2 keeps the NUL in the search set; as a plain C string it would end
        // after the equals sign. A NUL in the value is reported under the variable's name too.
        if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
            value.find('\0') != std::string::npos) {
            // The qualified name keeps argument lookup from picking std::quoted for a std::string.
            return std::unexpected(
                core::CoreError::from(failures::bad_variable_name, {play::options::quoted(name)}));
        }
    }
    return {};
}

// Never fails: a missing or unreadable entry reads as the defaults, and the settings are left as
// they are.
settings::LaunchOptions get(const settings::Settings& settings, std::string_view slug) {
    const json::Value* all = settings.kept.find(options_key);
    if (all == nullptr || !all->is_object()) {
        return {};
    }
    const json::Value* member = all->as_object().find(slug);
    if (member == nullptr) {
        return {};
    }
    auto options = settings::LaunchOptions::deserialize_from_value(*member);
    return options ? *std::move(options) : settings::LaunchOptions{};
}

// Validation comes before any change, so refused options leave the settings untouched.
std::expected<void, core::CoreError> set(settings::Settings& settings, std::string_view slug,
                                         const settings::LaunchOptions& options) {
    if (auto valid = validate(options); !valid) {
        return valid;
    }
    json::Value* all = settings.kept.find(options_key);
    if (all == nullptr || !all->is_object()) {
        all = &settings.kept.insert_or_assign(options_key, json::Value(json::Object{}));
    }
    // Defaults need no entry, since get() returns the same for a missing one.
    if (is_default(options)) {
        all->as_object().erase(slug);
    } else {
        all->as_object().insert_or_assign(slug, options.to_value());
    }
    return {};
}

}  // namespace play::options
