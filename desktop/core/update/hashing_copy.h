// Reading a package to its end through SHA-256 while copying it into another file, the hash
// overlapping the copy and the disk where the kernel does the copying.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <system_error>

namespace update {

struct HashedCopy {
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};
};

// Copies `source` from its current offset to its end onto `target` (when it is not negative)
// and hashes what was copied: where the kernel copies between the two files, the bytes are
// read back from `target` (opened for reading and writing) as they land, by a second thread;
// elsewhere each piece is hashed from the same memory it is written from. Either way the
// digest is that of the bytes the target holds. The target's pages are handed to the disk as
// the copy goes, so its final flush finds little left. The copy stops once more than
// `max_size` bytes came, and the answer's size is then above `max_size` (its digest empty).
std::expected<HashedCopy, std::error_code> hash_and_copy(int source, int target,
                                                         std::uint64_t max_size);

}  // namespace update
