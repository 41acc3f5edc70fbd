// paths: the relative path rules, whole-path rules first, then each segment in order.
#include "contracts/paths.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/ascii.h"
#include "contracts/unicode.h"

namespace paths {
namespace {

// C0 controls, DEL, and the C1 controls U+0080-U+009F (encoded as C2 80 to C2 9F).
bool has_control_char(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Compared as unsigned, because with a signed char every byte from 0x80 up would be
        // negative and pass for a control below 0x20.
        const auto b = static_cast<unsigned char>(path[i]);
        if (b < 0x20 || b == 0x7F) {
            return true;
        }
        // In UTF-8, C2 is never a continuation byte, so it can be matched without decoding. U+00A0
        // is C2 A0 and passes.
        if (b == 0xC2 && i + 1 < path.size()) {
            const auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

// The order decides which code is reported. "." and ".." come before the trailing dot rule, which
// would also match them, and the empty test must precede the calls to back().
std::optional<std::string_view> segment_violation(std::string_view segment) {
    if (segment == ".") {
        return "path-dot-segment";
    }
    if (segment == "..") {
        return "path-dotdot";
    }
    if (segment.empty()) {
        return "path-empty-segment";
    }
    if (segment.size() > max_segment_bytes) {
        return "path-segment-too-long";
    }
    if (segment.back() == '.' || segment.back() == ' ') {
        return "path-trailing-dot-space";
    }
    if (is_reserved_name(segment)) {
        return "path-reserved-name";
    }
    return std::nullopt;
}

// Entries are upper case because the lookup upper-cases its input first. The superscript digits
// take two bytes each in UTF-8. A name longer than 7 bytes would also need a higher limit in
// is_reserved_name.
constexpr std::array<std::string_view, 32> reserved_names{
    "CON",       "PRN",       "AUX",       "NUL",  "CONIN$", "CONOUT$",   "COM0",      "COM1",
    "COM2",      "COM3",      "COM4",      "COM5", "COM6",   "COM7",      "COM8",      "COM9",
    "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT0", "LPT1",   "LPT2",      "LPT3",      "LPT4",
    "LPT5",      "LPT6",      "LPT7",      "LPT8", "LPT9",   "LPT\u00B9", "LPT\u00B2", "LPT\u00B3"};

}  // namespace

// Returns the code of the first rule broken, or nothing for a valid path. The codes are string
// literals, so the returned view does not depend on the path's lifetime.
std::optional<std::string_view> validate_relative_path(std::string_view path) {
    if (path.empty()) {
        return "path-empty";
    }
    if (path.size() > max_path_bytes) {
        return "path-too-long";
    }
    if (path[0] == '/') {
        return "path-absolute";
    }
    if (path.find('\\') != std::string_view::npos) {
        return "path-backslash";
    }
    if (has_control_char(path)) {
        return "path-control-char";
    }
    // Tested before the character set below, which also contains ":". "C:game" is thus a drive
    // letter, while "1:x" falls through to path-invalid-char.
    if (path.size() >= 2 && ascii::is_alpha(path[0]) && path[1] == ':') {
        return "path-drive-letter";
    }
    if (path.find_first_of("<>:\"|?*") != std::string_view::npos) {
        return "path-invalid-char";
    }
    if (!is_nfc(path)) {
        return "path-not-nfc";
    }
    while (true) {
        const std::size_t slash = path.find('/');
        // Without a slash left, substr takes the whole rest as the last segment.
        if (const auto code = segment_violation(path.substr(0, slash))) {
            return code;
        }
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        // For "a/" this leaves an empty view, which the next round reports as path-empty-segment.
        path.remove_prefix(slash + 1);
    }
}

bool is_nfc(std::string_view text) {
    return unicode::is_nfc(text);
}

bool is_reserved_name(std::string_view segment) {
    // Only the part before the first dot counts, less its trailing blanks: "nul .txt" becomes
    // "nul". For ".con" the stem is empty, so the name is not reserved.
    std::string_view stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    // The longest reserved name has 7 bytes; anything longer cannot match.
    if (stem.empty() || stem.size() > 7) {
        return false;
    }
    std::string upper(stem);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii::to_upper);
    return std::find(reserved_names.begin(), reserved_names.end(), upper) != reserved_names.end();
}

}  // namespace paths
