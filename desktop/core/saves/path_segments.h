// Private to the saves module: splitting a relative save path at every '/', the one form every
// path in a listing, a pattern or an archive takes, the rules such a path must pass before
// anything is written or moved by it, and the names a replace keeps for its own folders.
#pragma once

#include <string_view>
#include <vector>

#include "saves/archive.h"

namespace saves::detail {

// The parts between the slashes, empty ones kept ("a//b" is "a", "", "b").
inline std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> segments;
    for (;;) {
        const auto slash = text.find('/');
        segments.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        text.remove_prefix(slash + 1);
    }
}

// A name that stays below the folder it is joined to, opened one folder at a time: not empty, no
// leading '/', no NUL, and no empty, "." or ".." part. Any file a listing finds passes it, ':'
// and '\' included, as Linux allows them.
inline bool stays_below(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
        return false;
    }
    for (const auto segment : split_segments(name)) {
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
    }
    return true;
}

// An archive entry's name as every computer can unpack it: a name that stays below, of at most
// 1,024 bytes, without ':' or '\' (other systems read them as a drive or a folder).
inline bool is_safe_relative_name(std::string_view name) {
    return name.size() <= max_entry_name_bytes &&
           name.find_first_of(":\\") == std::string_view::npos && stays_below(name);
}

// Names a replace of the save files gives its staging folder and the folders it sets aside,
// beside the root or inside it. The listing skips them and no archive may write one.
inline constexpr std::string_view replace_prefix = ".tovrin-replace";
inline bool is_replace_own(std::string_view segment) {
    return segment.starts_with(replace_prefix);
}

}  // namespace saves::detail
