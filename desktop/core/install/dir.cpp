// Descriptor-relative file work inside game folders.
#include "install/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "files/fd_io.h"
#include "files/fsutil.h"
#include "files/stall_watch.h"
#include "files/unique_fd.h"
#include "install/crash_point.h"

namespace install {
namespace {

using fsutil::last_error;

// Reads errno through last_error, so it has to run straight after the refused call, before another
// call can overwrite errno.
std::unexpected<std::error_code> fail() {
    return std::unexpected(last_error());
}

// Every call is a drive call (files/stall_watch.h): timed while it waits, and every reply of
// the kernel, a refusal too, is the drive answering. Work given up makes none.
using fsutil::drive_call;

// O_NOFOLLOW refuses a link only as the last part of a path, which is enough where one segment is
// opened at a time.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// openat2 confined beneath `fd` with no link anywhere; ENOSYS where the kernel lacks it.
int open_beneath(int fd, const std::string& rel) {
#ifdef SYS_openat2
    // Zeroed first, because openat2 refuses a structure with stray values in fields that the flags
    // give no meaning.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(dir_flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return drive_call([&] {
        return static_cast<int>(::syscall(SYS_openat2, fd, rel.c_str(), &how, sizeof how));
    });
#else
    // The same answer as an old kernel gives, so walk needs a single test to fall back to going
    // step by step.
    errno = ENOSYS;
    return -1;
#endif
}

// Cuts at each slash: "a/b" gives "a" and "b", and an empty path gives nothing. A trailing slash
// adds no part, but "a//b" keeps an empty one in the middle, which the kernel refuses as a name.
// The parts are views into `rel` and must not outlive its text.
std::vector<std::string_view> segments(std::string_view rel) {
    std::vector<std::string_view> parts;
    while (!rel.empty()) {
        const auto slash = rel.find('/');
        parts.push_back(rel.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        rel.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

// "data/big.pak" gives "data" and "big.pak"; "small.txt" gives an empty folder part, which walk
// takes as the folder itself.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) {
        return {std::string_view(), rel};
    }
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Dir::~Dir() {
    if (fd_ >= 0) {
        // Closed directly rather than through drive_call, which makes no call for work given up;
        // the descriptor has to be released even then.
        const fsutil::CallInFlight in_flight;
        ::close(fd_);
    }
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps one owner.
Dir::Dir(Dir&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            const fsutil::CallInFlight in_flight;
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Only the last part of `path` is refused as a link; links in the folders above it are followed.
std::expected<Dir, std::error_code> Dir::open(const std::filesystem::path& path) {
    const int fd = drive_call([&] { return ::open(path.c_str(), dir_flags); });
    if (fd < 0) {
        return fail();
    }
    return Dir(fd);
}

// `name` should be a single segment, since links in the middle of a longer path would be followed.
// With `create`, a name already there is accepted by mkdirat, and the open below then refuses it
// if it is a file or a link.
std::expected<Dir, std::error_code> Dir::child(std::string_view name, bool create) const {
    const std::string text(name);
    if (create && drive_call([&] { return ::mkdirat(fd_, text.c_str(), 0777); }) != 0 &&
        errno != EEXIST) {
        return fail();
    }
    const int fd = drive_call([&] { return ::openat(fd_, text.c_str(), dir_flags); });
    if (fd < 0) {
        return fail();
    }
    return Dir(fd);
}

std::expected<Dir, std::error_code> Dir::walk(std::string_view rel, bool create) const {
    if (!rel.empty()) {
        // One call when every folder is there already; creating goes step by step, and any
        // refusal is worded by that walk.
        const int fd = open_beneath(fd_, std::string(rel));
        if (fd >= 0) {
            return Dir(fd);
        }
        // Without `create`, a refusal by openat2 is final unless the call itself is lacking. With
        // `create`, every failure goes on to the walk, as a folder still to be made is one of
        // them.
        if (!create && errno != ENOSYS) {
            return fail();
        }
    }
    auto chain = walk_chain(rel, create);
    if (!chain) {
        return std::unexpected(chain.error());
    }
    // The chain is empty only for an empty `rel`. The descriptor is duplicated so that the
    // returned Dir can close its own without closing this one.
    if (chain->empty()) {
        const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            return fail();
        }
        return Dir(fd);
    }
    return std::move(chain->back());
}

// Returns an open Dir for each segment, outermost first: "a/b" gives "a", then "a/b". Each is
// opened from the one before it, so no step goes through a link. After a failure, folders already
// created stay on disk.
std::expected<std::vector<Dir>, std::error_code> Dir::walk_chain(std::string_view rel,
                                                                 bool create) const {
    std::vector<Dir> chain;
    for (const auto segment : segments(rel)) {
        const Dir& from = chain.empty() ? *this : chain.back();
        auto next = from.child(segment, create);
        if (!next) {
            return std::unexpected(next.error());
        }
        chain.push_back(std::move(*next));
    }
    return chain;
}

// A missing name is an empty optional, not an error. A link is described itself, not its target.
std::expected<std::optional<struct stat>, std::error_code> Dir::stat(std::string_view name) const {
    struct stat st {};
    if (drive_call([&] {
            return ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
        if (errno == ENOENT) {
            return std::optional<struct stat>();
        }
        return fail();
    }
    return std::optional<struct stat>(st);
}

// False also when stat fails, so it does not prove that the name is free.
bool Dir::exists(std::string_view name) const {
    auto st = stat(name);
    return st && st->has_value();
}

// Replaces a file already at `to`; both folders must be on one file system.
std::expected<void, std::error_code> Dir::rename(std::string_view from, const Dir& to_dir,
                                                 std::string_view to) const {
    if (drive_call([&] {
            return ::renameat(fd_, std::string(from).c_str(), to_dir.fd_, std::string(to).c_str());
        }) != 0) {
        return fail();
    }
    return {};
}

std::expected<void, std::error_code> Dir::unlink(std::string_view name) const {
    if (drive_call([&] { return ::unlinkat(fd_, std::string(name).c_str(), 0); }) != 0) {
        return fail();
    }
    return {};
}

std::expected<void, std::error_code> Dir::rmdir(std::string_view name) const {
    if (drive_call([&] { return ::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR); }) != 0) {
        return fail();
    }
    return {};
}

// A missing name counts as success, and a link is unlinked without touching its target. Folders
// are emptied depth first, because rmdir takes only empty ones. The first failure stops the work,
// leaving what remains in place.
std::expected<void, std::error_code> Dir::remove_all(std::string_view name) const {
    auto st = stat(name);
    if (!st) {
        return std::unexpected(st.error());
    }
    if (!st->has_value()) {
        return {};
    }
    if (!S_ISDIR((*st)->st_mode)) {
        return unlink(name);
    }
    auto folder = child(name, false);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto names = folder->list();
    if (!names) {
        return std::unexpected(names.error());
    }
    for (const auto& entry : *names) {
        if (auto removed = folder->remove_all(entry); !removed) {
            return removed;
        }
    }
    return rmdir(name);
}

std::expected<std::vector<std::string>, std::error_code> Dir::list() const {
    // A fresh open of "." has its own read position, which a duplicate of `fd_` would share, so
    // each listing starts at the beginning. The stream takes over this descriptor, and closedir
    // closes it.
    const int fd = drive_call([&] { return ::openat(fd_, ".", dir_flags); });
    if (fd < 0) {
        return fail();
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        const auto error = last_error();
        const fsutil::CallInFlight in_flight;
        ::close(fd);
        return std::unexpected(error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = drive_call([stream] { return ::readdir(stream); })) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
        errno = 0;
    }
    // Saved before closedir can change it.
    const int read_error = errno;
    {
        const fsutil::CallInFlight in_flight;
        ::closedir(stream);
    }
    if (read_error != 0) {
        return std::unexpected(std::error_code(read_error, std::generic_category()));
    }
    return names;
}

std::expected<std::string, std::error_code> Dir::read(std::string_view name) const {
    auto file = fsutil::open_regular_at(fd_, std::string(name), fsutil::Links::refuse);
    if (!file) {
        return std::unexpected(file.error());
    }
    return fsutil::read_all(file->get(), std::numeric_limits<std::uint64_t>::max());
}

// Readers of `name` see the old content or the new, never a part: the bytes go to a temporary file
// in the same folder, which is flushed and then renamed over the target. On any error returned,
// the target is as it was.
std::expected<void, std::error_code> Dir::write_atomic(std::string_view name,
                                                       std::string_view bytes,
                                                       std::string_view crash_prefix) const {
    const std::string target(name);
    const std::string temp = fsutil::temp_file_name(target);
    fsutil::remove_stale_temps(fd_, target);
    // A fresh file: a leftover under the temporary name may be a hard link to a file elsewhere,
    // which truncating would overwrite.
    if (drive_call([&] { return ::unlinkat(fd_, temp.c_str(), 0); }) != 0 && errno != ENOENT) {
        return fail();
    }
    fsutil::UniqueFd file(drive_call([&] {
        return ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    }));
    if (!file) {
        return fail();
    }
    auto written = fsutil::write_all(file.get(), bytes);
    if (written) {
        crash_point(crash_prefix, "temp-written");
        // Flushed before the rename, or a power loss could leave the target's name on a file whose
        // bytes never reached the disk.
        written = fsutil::sync_fd(file.get());
    }
    if (!written) {
        drive_call([&] { return ::unlinkat(fd_, temp.c_str(), 0); });
        return written;
    }
    crash_point(crash_prefix, "before-rename");
    if (drive_call([&] { return ::renameat(fd_, temp.c_str(), fd_, target.c_str()); }) != 0) {
        // Kept before the cleanup, whose own unlinkat may overwrite errno.
        const auto error = last_error();
        drive_call([&] { return ::unlinkat(fd_, temp.c_str(), 0); });
        return std::unexpected(error);
    }
    crash_point(crash_prefix, "after-rename");
    // The rename is done; a failed folder flush is left to the next sync.
    static_cast<void>(sync());
    return {};
}

// Flushes the folder's own entries, such as a rename, not the contents of the files in it.
std::expected<void, std::error_code> Dir::sync() const {
    return fsutil::sync_fd(fd_);
}

// Flushes the whole file system that holds this folder, including files written by others.
std::expected<void, std::error_code> Dir::sync_file_system() const {
    if (drive_call([this] { return ::syncfs(fd_); }, fd_) != 0) {
        return fail();
    }
    return {};
}

}  // namespace install
