// The hashing copy. Where the kernel can copy between the two files, it does, and a second
// thread hashes the copy's bytes as they land, so the hash overlaps the copy and the disk;
// elsewhere each piece is read, hashed and written in turn.
#include "hashing_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "contracts/sha256.h"
#include "files/fd_io.h"

namespace update {
namespace {

// Pieces of 64 KiB stay in the processor's cache between the read, the hash and the write, and
// fill the page cache in small pages: large writes make the kernel look for large contiguous
// pages, which on a busy machine costs far more than the copy.
constexpr std::size_t piece_size = std::size_t{64} << 10;
// The copy is handed to the disk in steps of this many bytes, so the final flush finds little
// left; the kernel copies one step per call.
constexpr std::uint64_t step_size = std::uint64_t{8} << 20;

// Starts writing back the last whole step when the copy, grown from `before` to `after` bytes,
// has just completed it.
void hand_to_disk(int target, std::uint64_t before, std::uint64_t after) {
    if (before / step_size == after / step_size) {
        return;
    }
    const std::uint64_t end = after - after % step_size;
    ::sync_file_range(target, static_cast<off_t>(end - step_size), static_cast<off_t>(step_size),
                      SYNC_FILE_RANGE_WRITE);
}

// One thread: each piece read is hashed, then written when there is a target.
std::expected<HashedCopy, std::error_code> copy_in_turn(int source, int target,
                                                        std::uint64_t max_size) {
    encoding::Sha256 sha;
    std::string buffer(piece_size, '\0');
    std::uint64_t size = 0;
    for (;;) {
        const auto got = fsutil::read_some(source, buffer);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return HashedCopy{size, sha.finish()};
        }
        size += *got;
        if (size > max_size) {
            return HashedCopy{size, {}};
        }
        const std::string_view piece(buffer.data(), *got);
        sha.add(piece);
        if (target < 0) {
            continue;
        }
        if (auto written = fsutil::write_all(target, piece); !written) {
            return std::unexpected(written.error());
        }
        hand_to_disk(target, size - *got, size);
    }
}

// Hashes `file` from its start as far as the copy has come, on a thread of its own.
class TrailingHasher {
  public:
    explicit TrailingHasher(int file) : file_(file) {}
    ~TrailingHasher() { finish(); }
    TrailingHasher(const TrailingHasher&) = delete;
    TrailingHasher& operator=(const TrailingHasher&) = delete;

    // False when the system refused a thread.
    bool start() {
        try {
            thread_ = std::jthread([this] { run(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // The copy now holds `size` bytes.
    void copied(std::uint64_t size) {
        {
            const std::lock_guard lock(mutex_);
            copied_ = size;
        }
        changed_.notify_one();
    }

    // Waits until everything copied is hashed; the digest, or why the copy could not be read.
    std::expected<std::array<std::uint8_t, 32>, std::error_code> finish() {
        if (thread_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                closing_ = true;
            }
            changed_.notify_one();
            thread_.join();
        }
        if (failure_) {
            return std::unexpected(*failure_);
        }
        return sha_.finish();
    }

  private:
    void run() {
        std::string buffer(piece_size, '\0');
        std::uint64_t hashed = 0;
        for (;;) {
            std::uint64_t end = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return copied_ > hashed || closing_; });
                if (copied_ == hashed) {
                    return;
                }
                end = copied_;
            }
            while (hashed < end) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - hashed));
                const std::span<char> piece(buffer.data(), want);
                if (auto read = fsutil::read_exact_at(file_, piece, hashed); !read) {
                    failure_ = read.error();
                    return;
                }
                sha_.add(std::string_view(piece.data(), piece.size()));
                hashed += want;
            }
        }
    }

    int file_;
    encoding::Sha256 sha_;
    std::optional<std::error_code> failure_;  // written by the thread, read after the join
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t copied_ = 0;
    bool closing_ = false;
    std::jthread thread_;
};

bool kernel_cannot_copy(int error) {
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
           error == EBADF || error == EPERM;
}

// The kernel copies step by step while the hasher reads back what has landed; absent when
// the kernel cannot copy between these files, before anything was copied.
std::optional<std::expected<HashedCopy, std::error_code>> copy_by_kernel(int source, int target,
                                                                         std::uint64_t max_size) {
    if ((::fcntl(target, F_GETFL) & O_ACCMODE) != O_RDWR) {
        return std::nullopt;  // the hasher reads the copy back
    }
    TrailingHasher hasher(target);
    if (!hasher.start()) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    for (;;) {
        // Never more than one byte past the limit, which is enough to tell it was crossed.
        const std::uint64_t room = max_size - std::min(size, max_size) + 1;
        const ssize_t n =
            ::copy_file_range(source, nullptr, target, nullptr, std::min(step_size, room), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (size == 0 && kernel_cannot_copy(errno)) {
                return std::nullopt;
            }
            return std::unexpected(fsutil::last_error());
        }
        if (n == 0) {
            break;
        }
        const std::uint64_t before = size;
        size += static_cast<std::uint64_t>(n);
        if (size > max_size) {
            return HashedCopy{size, {}};
        }
        hasher.copied(size);
        hand_to_disk(target, before, size);
    }
    auto digest = hasher.finish();
    if (!digest) {
        return std::unexpected(digest.error());
    }
    return HashedCopy{size, *digest};
}

}  // namespace

std::expected<HashedCopy, std::error_code> hash_and_copy(int source, int target,
                                                         std::uint64_t max_size) {
    ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (target >= 0) {
        if (auto copied = copy_by_kernel(source, target, max_size)) {
            return *std::move(copied);
        }
    }
    return copy_in_turn(source, target, max_size);
}

}  // namespace update
