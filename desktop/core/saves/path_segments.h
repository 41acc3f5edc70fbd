// Private to the saves module: splitting a relative save path at every '/', the one form every
// path in a listing, a pattern or an archive takes, and the rule such a path must pass before
// anything is written or moved by it.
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

// A name that stays below the folder it is joined to: 1 to 1,024 bytes, no leading '/', no NUL,
// ':' or '\', and no empty, "." or ".." part. Archive entries and the names a replace journal
// reads back both pass it.
inline bool is_safe_relative_name(std::string_view name) {
    if (name.empty() || name.size() > max_entry_name_bytes || name.front() == '/' ||
        name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) {
        return false;
    }
    for (const auto segment : split_segments(name)) {
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
    }
    return true;
}

}  // namespace saves::detail
