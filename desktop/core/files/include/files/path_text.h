// Paths as record text: local records and answers hold paths as UTF-8 text, and a path that is
// not valid UTF-8 cannot be written into one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_kind.h"
#include "json/codec.h"
#include "json/path.h"

namespace fsutil {

struct PathTextErrorKinds {
    // The path's bytes are not valid UTF-8: its only kind.
    struct NotUtf8 {
        bool operator==(const NotUtf8&) const = default;
    };
    using Variant = std::variant<NotUtf8>;
};

struct PathTextError : base::ErrorKind<PathTextErrorKinds> {
    using ErrorKind::ErrorKind;
    PathTextError() : ErrorKind(NotUtf8{}) {}
    std::string code() const { return "path-not-utf8"; }
    std::string message() const { return "path contains invalid UTF-8 characters"; }
};

// The path's text, or the error when its bytes are not valid UTF-8.
std::expected<std::string, PathTextError> path_text(const std::filesystem::path& path);

// Checks text that holds a path (taken from the file system as bytes).
std::expected<void, PathTextError> check_path_text(std::string_view text);

// The compact JSON of a value holding paths, or the error when one of them is not valid UTF-8.
template <json::HasCodec T>
std::expected<std::string, PathTextError> write_with_paths(const T& value) {
    if (!json::paths_are_utf8(value)) {
        return std::unexpected(PathTextError{});
    }
    return json::write(value);
}

}  // namespace fsutil
