// Owned descriptors, the SHA-256 of a text, and whole reads and writes.
#include "fetch/file_io.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "contracts/sha256.h"
#include "files/fsutil.h"

namespace download {

// Turns POSIX descriptor calls, which may move fewer bytes than asked or be interrupted, into
// operations that either finish or return an error. The two writers share one loop and differ in
// who tracks the file position: the descriptor itself or the caller's offset. A failure can leave
// part of the bytes transferred.
std::string sha256_hex(std::string_view bytes) {
    encoding::Sha256 hasher;
    hasher.add(bytes);
    return hasher.finish_hex();
}

// Call this right after the failing call, since a later call may overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

namespace {

// Hands `bytes` to `write(data, length, done)` until all are written, retrying on EINTR.
template <typename Write>
std::expected<void, std::error_code> write_every(std::string_view bytes, Write write) {
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        // After a short write the rest is offered again: with 4096 of 10000 bytes taken, the next
        // call gets 5904 bytes and `done` 4096.
        const ssize_t n = write(bytes.data() + done, bytes.size() - done, done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        // Zero is no progress and sets no errno; without this exit the loop could spin forever.
        if (n == 0) {
            return std::unexpected(make_error_code(fsutil::FileErrc::write_zero));
        }
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    // `done` is ignored because ::write advances the descriptor's own position.
    return write_every(bytes, [fd](const char* data, std::size_t length, std::uint64_t) {
        return ::write(fd, data, length);
    });
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes,
                                                  std::uint64_t offset) {
    return write_every(bytes,
                       [fd, offset](const char* data, std::size_t length, std::uint64_t done) {
                           // pwrite leaves the descriptor's position alone, so each call adds
                           // `done`: offset 1000 with 300 written continues at 1300.
                           return ::pwrite(fd, data, length, static_cast<off_t>(offset + done));
                       });
}

// The size of `out` on entry is the number of bytes wanted; an empty string succeeds without
// reading.
std::expected<void, std::error_code> read_exact_at(int fd, std::string& out, std::uint64_t offset) {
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
            // The file ended before `out` was full; errno is not set then, so the error is named
            // here.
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
