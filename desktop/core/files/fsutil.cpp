#include "files/fsutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "files/answer_within.h"
#include "files/dir_stream.h"
#include "files/fd_io.h"
#include "files/path_lock.h"
#include "files/unique_fd.h"
#include "files/utf8.h"
#include "json/utf8.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;

class FileErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "io"; }
    std::string message(int value) const override {
        switch (static_cast<FileErrc>(value)) {
            case FileErrc::write_zero:
                return "failed to write whole buffer";
            case FileErrc::invalid_utf8:
                return "stream did not contain valid UTF-8";
            case FileErrc::too_large:
                return "file is too large";
            case FileErrc::named_pipe:
                return "is a named pipe, not a regular file";
            case FileErrc::device:
                return "is a device, not a regular file";
            case FileErrc::socket:
                return "is a socket, not a regular file";
            case FileErrc::not_regular:
                return "is not a regular file";
        }
        return "unknown error";
    }
};

// Removes the temporary file unless the write got as far as the rename.
class TempFileGuard {
  public:
    explicit TempFileGuard(const fs::path& path) : path_(path) {}
    ~TempFileGuard() {
        if (armed_) {
            drive_call([this] { return ::unlink(path_.c_str()); });
        }
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { armed_ = false; }

  private:
    const fs::path& path_;
    bool armed_ = true;
};

// The target without trailing separators ("a/b/" names b inside a).
fs::path trimmed(const fs::path& target) {
    std::string_view text = target.native();
    while (text.size() > 1 && text.back() == '/') {
        text.remove_suffix(1);
    }
    return fs::path(text);
}

fs::path folder_of(const fs::path& target) {
    const fs::path path = trimmed(target);
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) {
        return ".";
    }
    return parent;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

std::optional<DiskSpace> query_space(const fs::path& path) {
    struct stat st {};
    if (drive_call([&] { return ::stat(path.c_str(), &st); }) != 0) {
        return std::nullopt;
    }
    DiskSpace space;
    struct statvfs vfs {};
    if (drive_call([&] { return ::statvfs(path.c_str(), &vfs); }) == 0) {
        const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
        space.available = saturating_product(unit, vfs.f_bavail);
        space.total = saturating_product(unit, vfs.f_blocks);
    }
    return space;
}

std::atomic<std::uint64_t> stamp_counter{0};

// Why the file of `mode` cannot be read as a regular file; none when it can.
std::error_code not_regular_error(mode_t mode) {
    if (S_ISREG(mode)) {
        return {};
    }
    if (S_ISDIR(mode)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    if (S_ISFIFO(mode)) {
        return make_error_code(FileErrc::named_pipe);
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return make_error_code(FileErrc::device);
    }
    if (S_ISSOCK(mode)) {
        return make_error_code(FileErrc::socket);
    }
    return make_error_code(FileErrc::not_regular);
}

// Keeps `file` (just opened without waiting at `name` in `dir_fd`) when it is a regular file,
// and puts it back in blocking mode.
std::expected<UniqueFd, std::error_code> keep_if_regular(UniqueFd file, int dir_fd,
                                                         const char* name, Links links) {
    struct stat st {};
    if (!file) {
        const auto error = last_error();
        // A socket cannot be opened at all (ENXIO): say what it is.
        if (error == std::errc::no_such_device_or_address &&
            drive_call([&] {
                return ::fstatat(dir_fd, name, &st,
                                 links == Links::refuse ? AT_SYMLINK_NOFOLLOW : 0);
            }) == 0) {
            if (auto refused = not_regular_error(st.st_mode)) {
                return std::unexpected(refused);
            }
        }
        return std::unexpected(error);
    }
    if (drive_call([&] { return ::fstat(file.get(), &st); }) != 0) {
        return std::unexpected(last_error());
    }
    if (auto refused = not_regular_error(st.st_mode)) {
        return std::unexpected(refused);
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(last_error());
    }
    return file;
}

// How many entries a write looks through for what gone writers left: the launcher's own
// folders (its data folder, a library folder's top, the saves' records) hold far fewer, and
// reading that many costs a fraction of the write's flushes. A bigger folder (the image cache,
// which evicts what it holds anyway) is not looked through on every write.
constexpr std::size_t stale_scan_limit = 256;

// ".NAME.tmp-": what every writer's temporary name for `target` starts with.
std::string temp_file_prefix(const fs::path& target) {
    const fs::path path = trimmed(target);
    std::string name = path.has_relative_path() ? path.filename().native() : std::string();
    if (name.empty() || name == "." || name == "..") {
        name = "file";
    }
    return fmt::format(".{}.tmp-", core::utf8_lossy(name));
}

// Whether `name` is a temporary name of `prefix` ("{prefix}{pid}", the pid as written: digits
// with no leading zero) whose writer is a process that is gone. A live pid is another writer at
// work, or a later process that took the number: either way not ours to touch.
bool left_by_gone_writer(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return false;
    }
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.front() < '1' || digits.front() > '9') {
        return false;
    }
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    return ec == std::errc() && end == digits.data() + digits.size() && pid != ::getpid() &&
           ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the regular files that gone writers left at their temporary names for `target` in
// the listed folder. Nothing else goes: no link, no folder, nothing of a live process. Best
// effort: whatever fails stays for a later write.
void remove_stale_temps_in(DIR* folder, const fs::path& target) {
    const std::string prefix = temp_file_prefix(target);
    std::vector<std::string> stale;
    std::size_t seen = 0;
    while (const dirent* entry = drive_call([folder] { return ::readdir(folder); })) {
        if (++seen > stale_scan_limit) {
            return;
        }
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
            stale.emplace_back(name);
        }
    }
    const int dir_fd = ::dirfd(folder);
    for (const auto& name : stale) {
        struct stat st {};
        if (left_by_gone_writer(name, prefix) &&
            drive_call([&] { return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) ==
                0 &&
            S_ISREG(st.st_mode)) {
            drive_call([&] { return ::unlinkat(dir_fd, name.c_str(), 0); });
        }
    }
}

int read_flags(Links links) {
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer.
    return O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
}

}  // namespace

const std::error_category& file_category() {
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileErrc e) {
    return {static_cast<int>(e), file_category()};
}

// A failure here is ignored: the rename is done, and a later sync writes the folder anyway.
void sync_folder(const fs::path& folder) {
    UniqueFd dir(
        drive_call([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir) {
        static_cast<void>(sync_fd(dir.get()));
    }
}

std::string temp_file_name(const fs::path& target) {
    return fmt::format("{}{}", temp_file_prefix(target), ::getpid());
}

void remove_stale_temps(int dir_fd, const fs::path& target) {
    const int fd =
        drive_call([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return;
    }
    const DirStream folder(::fdopendir(fd));
    if (!folder) {
        ::close(fd);
        return;
    }
    remove_stale_temps_in(folder.get(), target);
}

std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes,
                                                  Access access, Flush flush) {
    const fs::path folder = folder_of(target);
    std::error_code ec;
    fs::path real_folder;
    {
        const CallInFlight in_flight;
        if (in_flight.refused()) {
            return std::unexpected(refused_call());
        }
        fs::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        // Writers of one target share the temporary name, so they must not overlap. The folder
        // exists now, so its resolved form names it however the callers spell it.
        real_folder = fs::canonical(folder, ec);
    }
    const fs::path temp = folder / temp_file_name(target);
    PathLock lock(((ec ? folder : real_folder) / temp.filename()).native());

    // A writer killed mid-write left its pid in the temporary name, which this process's own
    // name never meets: what gone writers left goes here, or would stay forever.
    if (const DirStream listed = open_dir(folder)) {
        remove_stale_temps_in(listed.get(), target);
    }

    // Whatever an earlier run left at the temporary name goes first, and the file is made new:
    // a link left there would carry the bytes to another file, a named pipe would hold the
    // write until someone read it. A folder there is not ours: unlinking it fails (EISDIR)
    // and it is left alone.
    if (drive_call([&] { return ::unlink(temp.c_str()); }) != 0 && errno != ENOENT) {
        return std::unexpected(last_error());
    }
    const mode_t mode = access == Access::owner_only ? 0600 : 0666;
    UniqueFd file(drive_call([&] {
        return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
    if (!file) {
        return std::unexpected(last_error());
    }
    TempFileGuard guard(temp);
    // The umask may have taken bits from a secret's mode; it is exactly 0600 all the same.
    if (access == Access::owner_only &&
        drive_call([&] { return ::fchmod(file.get(), 0600); }) != 0) {
        return std::unexpected(last_error());
    }
    if (auto written = write_all(file.get(), bytes); !written) {
        return std::unexpected(written.error());
    }
    if (auto flushed = sync_fd(file.get()); !flushed) {
        return std::unexpected(flushed.error());
    }
    file.reset();
    if (drive_call([&] { return ::rename(temp.c_str(), target.c_str()); }) != 0) {
        return std::unexpected(last_error());
    }
    guard.release();
    if (flush == Flush::file_and_folder) {
        sync_folder(folder);
    }
    return {};
}

bool is_not_regular(std::error_code ec) {
    return ec.category() == file_category() &&
           (ec == FileErrc::named_pipe || ec == FileErrc::device || ec == FileErrc::socket ||
            ec == FileErrc::not_regular);
}

bool is_disk_full(std::error_code ec) {
    const bool system =
        ec.category() == std::generic_category() || ec.category() == std::system_category();
    return system && (ec.value() == ENOSPC || ec.value() == EDQUOT);
}

std::expected<UniqueFd, std::error_code> open_regular(const fs::path& path, Links links) {
    return open_regular_at(AT_FDCWD, path.native(), links);
}

std::expected<UniqueFd, std::error_code> open_regular_at(int dir_fd, const std::string& name,
                                                         Links links) {
    return keep_if_regular(
        UniqueFd(drive_call([&] { return ::openat(dir_fd, name.c_str(), read_flags(links)); })),
        dir_fd, name.c_str(), links);
}

std::expected<std::string, std::error_code> read_all(int fd, std::uint64_t max_bytes) {
    std::string text;
    // A regular file says its size up front: a large one is refused unread, a small one is
    // read into room reserved once. Devices and pipes say nothing and are counted as read.
    struct stat st {};
    if (drive_call([&] { return ::fstat(fd, &st); }) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > max_bytes) {
            return std::unexpected(make_error_code(FileErrc::too_large));
        }
        text.reserve(static_cast<std::size_t>(size));
    }
    char buffer[65536];
    for (;;) {
        const auto n = read_some(fd, buffer);
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return text;
        }
        if (*n > max_bytes - text.size()) {
            return std::unexpected(make_error_code(FileErrc::too_large));
        }
        text.append(buffer, *n);
    }
}

std::expected<std::string, std::error_code> read_bytes(const fs::path& path,
                                                       std::uint64_t max_bytes) {
    auto file = open_regular(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    return read_all(file->get(), max_bytes);
}

std::expected<std::string, std::error_code> read_text(const fs::path& path,
                                                      std::uint64_t max_bytes) {
    auto text = read_bytes(path, max_bytes);
    if (text && !json::is_valid_utf8(*text)) {
        return std::unexpected(make_error_code(FileErrc::invalid_utf8));
    }
    return text;
}

DiskSpace disk_space(const fs::path& path) {
    fs::path current = path;
    for (;;) {
        if (auto space = query_space(current)) {
            return *space;
        }
        fs::path parent = current.parent_path();
        if (current.empty() || parent == current) {
            return {};
        }
        current = std::move(parent);
    }
}

std::optional<std::uint64_t> available_bytes(const fs::path& path) {
    return disk_space(path).available;
}

fs::path canonicalize_or_keep(const fs::path& path) {
    // A look at each part of the path, one drive call in all: timed, and refused once given up.
    const CallInFlight in_flight;
    if (in_flight.refused()) {
        return path;
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) {
        return path;
    }
    return resolved;
}

bool take_aside(const fs::path& file) {
    const CallInFlight in_flight;
    if (in_flight.refused()) {
        return false;
    }
    fs::path aside = file;
    aside += ".corrupt";
    std::error_code ec;
    fs::remove_all(aside, ec);
    fs::rename(file, aside, ec);
    return !ec;
}

std::string unique_stamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::uint64_t count = stamp_counter.fetch_add(1);
    return fmt::format("{}-{}-{}", nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, ::getpid(),
                       count);
}

}  // namespace fsutil
