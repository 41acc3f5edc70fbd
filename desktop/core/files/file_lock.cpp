#include "files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "files/fd_io.h"
#include "files/fsutil.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto look_again_after = std::chrono::milliseconds(25);
// Something that keeps putting odd entries at the name wins after this many removals.
constexpr int max_replacements = 4;

// What an open of the name says about an entry that is no regular file.
bool is_odd_entry(std::error_code ec) {
    return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::is_a_directory ||
           ec == std::errc::no_such_device_or_address || is_not_regular(ec);
}

// Removes the entry at `path` unless it is a regular file by now (another opener made it).
std::error_code remove_odd_entry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? std::error_code() : last_error();
    }
    if (S_ISREG(st.st_mode)) {
        return {};
    }
    const int removed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0 && errno != ENOENT) {
        return last_error();
    }
    return {};
}

// The lock file, opened without following a link or waiting for a pipe's writer.
std::expected<UniqueFd, std::error_code> open_lock_file(const fs::path& path, struct stat& st) {
    UniqueFd fd(::open(path.c_str(),
                       O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd) {
        return std::unexpected(last_error());
    }
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(last_error());
    }
    if (S_ISFIFO(st.st_mode)) {
        return std::unexpected(make_error_code(FileErrc::named_pipe));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(make_error_code(FileErrc::not_regular));
    }
    return fd;
}

// True while the name still leads to the file that `st` describes: a lock on a file that was
// replaced under its name guards nothing.
bool still_named(const fs::path& path, const struct stat& st) {
    struct stat named {};
    return ::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
           named.st_ino == st.st_ino;
}

// Sleeps for `pause` or until a stop is requested.
void pause_for(Clock::duration pause, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

std::error_code FileLock::held_elsewhere() {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

std::expected<FileLock, std::error_code> FileLock::acquire(const fs::path& path,
                                                           std::chrono::milliseconds wait,
                                                           std::stop_token stop) {
    const auto deadline = Clock::now() + wait;
    int replacements = 0;
    for (;;) {
        struct stat st {};
        auto fd = open_lock_file(path, st);
        if (!fd) {
            if (!is_odd_entry(fd.error()) || replacements++ == max_replacements) {
                return std::unexpected(fd.error());
            }
            if (auto removed = remove_odd_entry(path)) {
                return std::unexpected(removed);
            }
            continue;
        }
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
            if (still_named(path, st)) {
                return FileLock(std::move(*fd));
            }
            if (replacements++ == max_replacements) {
                return std::unexpected(held_elsewhere());
            }
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(last_error());
        }
        const auto now = Clock::now();
        if (stop.stop_requested() || now >= deadline) {
            return std::unexpected(held_elsewhere());
        }
        pause_for(std::min<Clock::duration>(look_again_after, deadline - now), stop);
    }
}

void FileLock::release() {
    if (fd_) {
        // Unlocked before the close: the lock belongs to the open file, which a child started
        // meanwhile may share until it runs its program.
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

}  // namespace fsutil
