// Small file helpers of the self-update: opening for reading and whole writes.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "files/unique_fd.h"

namespace update {

using fsutil::UniqueFd;

std::error_code last_error();

// Opens an existing file for reading.
std::expected<UniqueFd, std::error_code> open_read(const std::filesystem::path& path);

// Writes all of `bytes`, retrying after a signal; a write that takes nothing is an error.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace update
