// Descriptor reads and writes that retry interruptions and take up short transfers, and hand
// large transfers and flushes to the system a block at a time, each block an answer.
#include "files/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "contracts/sha256.h"
#include "files/answer_within.h"
#include "files/flush_progress.h"
#include "files/fsutil.h"

namespace fsutil {
namespace {

// Blocks of a file's digest: large enough that the reads cost little next to the hash.
constexpr std::size_t digest_block = 262144;

// The most one write hands to the system, and the range one flush step waits for. On a share a
// call is answered only when it returns, and one call over a large file (thousands of requests
// to the share's server) would be one long silence to the bound; against a local disk the extra
// calls cost nothing measurable at this size.
constexpr std::size_t io_block = std::size_t{1} << 20;

// The most one write hands to a share: a FUSE share takes a write in requests of a page or a
// few, each answered in turn, so a block stays well within the bound even where every request
// takes a second.
constexpr std::size_t share_block = std::size_t{64} << 10;

// How much of a file a share is given before it is flushed, as the file is written. A share's
// flush is one call that sends or commits all that it holds (a FUSE daemon's fsync, an NFS
// commit), and a flush at the end only would be one silence as long as the whole file takes to
// reach the server's disk; a part takes a few seconds even where that disk writes 1 MB/s.
constexpr std::uint64_t share_flush_part = std::uint64_t{4} << 20;

// What a step of work given up on answers: nobody waits for it, and it writes nothing more.
std::error_code stopped() {
    return std::make_error_code(std::errc::operation_canceled);
}

// Flushes the file's data so far, retrying on EINTR: a flush call of its own, answered when the
// drive has it.
bool flush_data(int fd) {
    int flushed = 0;
    do {
        flushed = drive_call([fd] { return ::fdatasync(fd); }, fd);
    } while (flushed != 0 && errno == EINTR);
    return flushed == 0;
}

// Whether a write of `size` bytes to `fd` goes to a share's file: in smaller steps then, each
// part flushed. A write within one step asks nothing.
bool onto_share_file(int fd, std::size_t size) {
    if (size <= share_block) {
        return false;
    }
    struct stat st {};
    if (drive_call([fd, &st] { return ::fstat(fd, &st); }) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const CallInFlight asked;
    return !asked.refused() && drive_kind(fd) == DriveKind::share;
}

// Hands `bytes` to `write(data, length, done)` a block at a time until all are written, retrying
// on EINTR; work given up on stops before any block. On a share each part is flushed as it is
// written.
template <typename Write>
std::expected<void, std::error_code> write_every(int fd, std::string_view bytes, Write write) {
    const bool share = onto_share_file(fd, bytes.size());
    const std::size_t block = share ? share_block : io_block;
    std::uint64_t done = 0;
    std::uint64_t unflushed = 0;
    while (done < bytes.size()) {
        if (given_up()) {
            return std::unexpected(stopped());
        }
        const std::size_t length = std::min<std::uint64_t>(bytes.size() - done, block);
        const ssize_t n = drive_call([&] { return write(bytes.data() + done, length, done); });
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
        unflushed += static_cast<std::uint64_t>(n);
        if (share && unflushed >= share_flush_part && done < bytes.size()) {
            if (given_up()) {
                return std::unexpected(stopped());
            }
            // The kernel reports a failed write-back once per open file: the caller's flush at
            // the end would answer 0 with this part lost, so its failure is the write's.
            if (!flush_data(fd)) {
                return std::unexpected(last_error());
            }
            answered();
            unflushed = 0;
        }
    }
    return {};
}

}  // namespace

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    return write_every(fd, bytes, [fd](const char* data, std::size_t length, std::uint64_t) {
        return ::write(fd, data, length);
    });
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view bytes,
                                                  std::uint64_t offset) {
    return write_every(fd, bytes,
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
    // A large file's data goes out range by range, each range an answer (a share that caches
    // writes sends them all at the flush); the fsync then finds little left and makes it durable
    // as ever.
    struct stat st {};
    if (drive_call([fd, &st] { return ::fstat(fd, &st); }) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > static_cast<off_t>(io_block)) {
        constexpr unsigned int wait_written =
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        for (off_t at = 0; at < st.st_size; at += static_cast<off_t>(io_block)) {
            if (calls_refused()) {
                return std::unexpected(stopped());
            }
            int flushed = 0;
            do {
                flushed = drive_call([fd, at] {
                    return ::sync_file_range(fd, at, static_cast<off_t>(io_block), wait_written);
                });
            } while (flushed != 0 && errno == EINTR);
            if (flushed != 0) {
                // A call the system doesn't take for this file leaves it all to the fsync. Any
                // other failure is a write-back error, reported once: the fsync would answer 0.
                if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                    break;
                }
                return std::unexpected(last_error());
            }
            answered();
        }
    }
    if (calls_refused()) {
        return std::unexpected(stopped());
    }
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
