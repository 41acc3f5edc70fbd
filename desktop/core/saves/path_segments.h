// Private to the saves module: splitting a relative save path at every '/', the one form every
// path in a listing, a pattern or an archive takes.
#pragma once

#include <string_view>
#include <vector>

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

}  // namespace saves::detail
