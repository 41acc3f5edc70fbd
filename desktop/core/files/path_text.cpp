// Path text checked with the shared UTF-8 decoder.
#include "files/path_text.h"

#include "json/utf8.h"

namespace fsutil {

std::expected<std::string, PathTextError> path_text(const std::filesystem::path& path) {
    if (!json::is_valid_utf8(path.native())) {
        return std::unexpected(PathTextError{});
    }
    return path.native();
}

std::expected<void, PathTextError> check_path_text(std::string_view text) {
    if (!json::is_valid_utf8(text)) {
        return std::unexpected(PathTextError{});
    }
    return {};
}

}  // namespace fsutil
