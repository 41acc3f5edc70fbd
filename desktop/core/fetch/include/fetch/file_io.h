// Small descriptor helpers of the chunk fetch and the assembly: an owned descriptor, the SHA-256
// of a text, and whole writes and reads that retry on interruption.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "files/unique_fd.h"

namespace download {

using UniqueFd = fsutil::UniqueFd;

std::string sha256_hex(std::string_view bytes);

std::error_code last_error();
// Writes every byte; a write of zero bytes is a failure.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
// Writes every byte at `offset`.
std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes,
                                                  std::uint64_t offset);
// Reads exactly `out.size()` bytes at `offset`; an early end is a failure.
std::expected<void, std::error_code> read_exact_at(int fd, std::string& out, std::uint64_t offset);
std::expected<void, std::error_code> fsync_fd(int fd);

}  // namespace download
