// Reads and writes on an open descriptor that finish what they start: whole writes, exact
// positioned reads and flushes, each retrying what a signal interrupted, and the SHA-256 of a
// file's rest. Every module that writes or reads a descriptor by hand goes through these. Each
// transfer that went through counts as the folder's answer to a bounded touch (answer_within.h):
// large writes and flushes go to the system a block at a time, so a share that answers slowly
// is heard between blocks, and work given up on stops there. On a share the blocks are smaller
// and a long write is flushed in parts as it goes, so that no flush waits for a whole file. Each
// call is a drive call of heard work, refused (ECANCELED) once that work was given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace fsutil {

// errno as an error code of the generic category.
std::error_code last_error();

// Writes every byte, taking up after short writes; a write that takes nothing is
// `FileErrc::write_zero`. Within a touch given up on it stops before its next block, the first
// too (`std::errc::operation_canceled`).
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);
// The same at `offset`, leaving the descriptor's own position where it is.
std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes,
                                                  std::uint64_t offset);

// Reads what one read gives, at most `buffer.size()` bytes; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer);
// Fills `out` from `offset`; a file that ends first is `std::errc::io_error`.
std::expected<void, std::error_code> read_exact_at(int fd, std::span<char> out,
                                                   std::uint64_t offset);

// Flushes the file (or folder) to disk; a large file range by range first, stopping between
// ranges as the writes do.
std::expected<void, std::error_code> sync_fd(int fd);

// The SHA-256 of what `fd` holds from its position to its end, as 64 lower-case hex digits.
std::expected<std::string, std::error_code> sha256_to_end(int fd);

}  // namespace fsutil
