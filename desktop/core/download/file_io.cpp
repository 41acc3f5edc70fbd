// Owned descriptors, the SHA-256 of a text, and whole reads and writes.
#include "download/file_io.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "contracts/sha256.h"
#include "files/fsutil.h"

namespace download {

// Hashes text and moves whole buffers through raw descriptors, turning failures into error codes.
// The transfer loops go on after a short transfer and repeat a call that a signal interrupted, so
// success means the full count. write_all advances the descriptor's own position, while the two
// positioned functions leave it alone.
std::string sha256_hex(std::string_view bytes) {
    encoding::Sha256 hasher;
    hasher.add(bytes);
    return hasher.finish_hex();
}

// Call it straight after the failing call, since a later library call may overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        // Zero bytes written sets no errno and makes no progress, so looping again could spin
        // forever.
        if (n == 0) {
            return std::unexpected(make_error_code(fsutil::FileErrc::write_zero));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes,
                                                  std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(make_error_code(fsutil::FileErrc::write_zero));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        // If 4 of 10 bytes went out at offset 100, the next call writes the other 6 at 104.
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> read_exact_at(int fd, std::string& out, std::uint64_t offset) {
    // The caller sizes `out` beforehand; an empty one succeeds without a read. After a failure it
    // may be partly filled.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> fsync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    return {};
}

}  // namespace download
