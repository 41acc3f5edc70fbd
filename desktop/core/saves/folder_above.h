// Private to the saves module: the nearest folder above a save root that is there, which is where
// a root that isn't there is made, so a listing can record its file system and a replace can make
// the root from it and tell whether anything changed there in between.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/core_error.h"
#include "files/unique_fd.h"

namespace saves::detail {

struct FolderAbove {
    // Opened following links, as a path below it follows them: a parent link is the player's.
    fsutil::UniqueFd fd;
    // The names below it that are not there, down to the root's own, in order.
    std::vector<std::string> missing;
};

// The nearest folder above `root` that is there. Only folders that are not there are passed;
// anything else on the way (a file, a folder that can't be opened) is the error.
std::expected<FolderAbove, core::CoreError> folder_above(const std::filesystem::path& root);

}  // namespace saves::detail
