// Descriptor reads and writes that retry interruptions and take up short transfers.
#include "files/fd_io.h"

#include <unistd.h>

#include <cerrno>

#include "contracts/sha256.h"
#include "files/answer_within.h"
#include "files/fsutil.h"

namespace fsutil {
namespace {

// Blocks of a file's digest: large enough that the reads cost little next to the hash.
constexpr std::size_t digest_block = 262144;

// Hands `bytes` to `write(data, length, done)` until all are written, retrying on EINTR.
template <typename Write>
std::expected<void, std::error_code> write_every(std::string_view bytes, Write write) {
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            drive_call([&] { return write(bytes.data() + done, bytes.size() - done, done); });
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(make_error_code(FileErrc::write_zero));
        }
        answered();
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    return write_every(bytes, [fd](const char* data, std::size_t length, std::uint64_t) {
        return ::write(fd, data, length);
    });
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes,
                                                  std::uint64_t offset) {
    return write_every(bytes,
                       [fd, offset](const char* data, std::size_t length, std::uint64_t done) {
                           return ::pwrite(fd, data, length, static_cast<off_t>(offset + done));
                       });
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = drive_call([&] { return ::read(fd, buffer.data(), buffer.size()); });
        if (n >= 0) {
            answered();
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
}

std::expected<void, std::error_code> read_exact_at(int fd, std::span<char> out,
                                                   std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = drive_call([&] {
            return ::pread(fd, out.data() + done, out.size() - done,
                           static_cast<off_t>(offset + done));
        });
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (n == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        answered();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> sync_fd(int fd) {
    while (drive_call([fd] { return ::fsync(fd); }, fd) != 0) {
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    answered();
    return {};
}

std::expected<std::string, std::error_code> sha256_to_end(int fd) {
    encoding::Sha256 hasher;
    std::string block(digest_block, '\0');
    for (;;) {
        const auto n = read_some(fd, block);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return hasher.finish_hex();
        }
        hasher.add(std::string_view(block.data(), *n));
    }
}

}  // namespace fsutil
