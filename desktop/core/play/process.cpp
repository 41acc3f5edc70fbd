// Readers of the Linux process table (proc(5)).
#include "play/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>

#include "base/ascii.h"
#include "files/dir_stream.h"
#include "files/fd_io.h"
#include "files/unique_fd.h"

namespace play::process {
namespace {

// A kernel stat file is a few hundred bytes (a name is at most 64 with the kernel's escapes):
// it is read into this buffer on the stack, and only a larger file, which no kernel writes,
// takes the slower road through a string.
constexpr std::size_t stat_buffer = 4096;
constexpr std::size_t max_stat_bytes = 16 * stat_buffer;

// The text of one stat file, read as bytes.
class StatText {
  public:
    // Reads <dirfd>/<name> whole; false when it cannot be read.
    bool read(int dirfd, const char* name) {
        const fsutil::UniqueFd file(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!file) {
            return false;
        }
        std::size_t size = 0;
        for (;;) {
            const std::size_t room = buffer_.size() - size;
            const auto n = fsutil::read_some(file.get(), std::span(buffer_).subspan(size));
            if (!n) {
                return false;
            }
            size += *n;
            // A short read of a regular or proc file is its end: no second call to learn it.
            if (*n < room) {
                text_ = std::string_view(buffer_.data(), size);
                return true;
            }
            if (size == buffer_.size()) {
                return read_long(file.get(), size);
            }
        }
    }
    std::string_view text() const { return text_; }

  private:
    bool read_long(int fd, std::size_t size) {
        long_.assign(buffer_.data(), size);
        std::array<char, stat_buffer> more;
        for (;;) {
            const auto n = fsutil::read_some(fd, more);
            if (!n) {
                return false;
            }
            if (*n == 0) {
                text_ = long_;
                return true;
            }
            long_.append(more.data(), *n);
            if (long_.size() > max_stat_bytes) {
                return false;
            }
        }
    }

    std::array<char, stat_buffer> buffer_;
    std::string long_;
    std::string_view text_;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The fields after the last ")", one at a time, without copying them.
class Fields {
  public:
    // False when there is no ")".
    bool start(std::string_view text) {
        const std::size_t close = text.rfind(')');
        if (close == std::string_view::npos) {
            return false;
        }
        rest_ = text.substr(close + 1);
        return true;
    }
    // The next field; empty at the end.
    std::string_view next() {
        std::size_t at = 0;
        while (at < rest_.size() && is_space(rest_[at])) {
            ++at;
        }
        std::size_t end = at;
        while (end < rest_.size() && !is_space(rest_[end])) {
            ++end;
        }
        const std::string_view field = rest_.substr(at, end - at);
        rest_.remove_prefix(end);
        return field;
    }
    // Skips `count` fields; false when the text ends first.
    bool skip(int count) {
        for (int i = 0; i < count; ++i) {
            if (next().empty()) {
                return false;
            }
        }
        return true;
    }

  private:
    std::string_view rest_;
};

bool is_dead(std::string_view state) {
    return state == "X" || state == "x" || state == "Z";
}

// The process group of a live process whose stat text this is.
std::optional<std::uint32_t> live_group_of(std::string_view text) {
    Fields fields;
    if (!fields.start(text)) {
        return std::nullopt;
    }
    const std::string_view state = fields.next();
    if (state.empty() || is_dead(state) || !fields.skip(1)) {
        return std::nullopt;
    }
    const std::string_view group = fields.next();
    if (group.empty()) {
        return std::nullopt;
    }
    const auto parsed = parse_unsigned(group, std::numeric_limits<std::uint32_t>::max());
    return parsed ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*parsed))
                  : std::nullopt;
}

std::string stat_path(std::int32_t pid, const std::filesystem::path& root) {
    return (root / std::to_string(pid) / "stat").string();
}

// Whether the listed process may belong to `group`. On the real table the kernel tells its
// group in one system call instead of the open, read and close of its stat file, so a scan
// reads only the stat files of the group's processes, for their state. A refusal, or a copy of
// the table, leaves the answer to the stat file.
bool may_belong(std::uint64_t pid, std::uint32_t group, bool real_table) {
    if (!real_table || pid == 0 ||
        pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
        return true;
    }
    const pid_t found = ::getpgid(static_cast<pid_t>(pid));
    if (found >= 0) {
        return static_cast<std::uint64_t>(found) == group;
    }
    return errno != ESRCH;  // no such process: its stat file could not be read either
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    const auto value = ascii::parse_unsigned(text);
    return value && *value <= max ? value : std::nullopt;
}

std::optional<std::vector<std::string>> read_stat(std::int32_t pid,
                                                  const std::filesystem::path& root) {
    StatText stat;
    Fields fields;
    if (!stat.read(AT_FDCWD, stat_path(pid, root).c_str()) || !fields.start(stat.text())) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (std::string_view field = fields.next(); !field.empty(); field = fields.next()) {
        out.emplace_back(field);
    }
    return out;
}

std::optional<std::uint64_t> start_time(std::int32_t pid, const std::filesystem::path& root) {
    StatText stat;
    Fields fields;
    if (!stat.read(AT_FDCWD, stat_path(pid, root).c_str()) || !fields.start(stat.text())) {
        return std::nullopt;
    }
    const std::string_view state = fields.next();
    if (state.empty() || is_dead(state) || !fields.skip(18)) {
        return std::nullopt;
    }
    const std::string_view start = fields.next();
    if (start.empty()) {
        return std::nullopt;
    }
    return parse_unsigned(start, std::numeric_limits<std::uint64_t>::max());
}

bool group_alive(std::uint32_t group, const std::filesystem::path& root) {
    return live_member(group, root).has_value();
}

std::optional<std::int32_t> live_member(std::uint32_t group, const std::filesystem::path& root) {
    // The kernel knows at once whether a group has any process at all; only then is the table
    // read, to skip zombies. A signal of 0 is never delivered; groups 0 and 1 are left to the
    // scan, since kill reads -1 and 0 as "everyone" and "my own group".
    const bool real_table = root == proc_root;
    if (real_table && group > 1 &&
        group <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
        ::kill(-static_cast<pid_t>(group), 0) != 0 && errno == ESRCH) {
        return std::nullopt;
    }
    const fsutil::DirStream dir = fsutil::open_dir(root);
    if (!dir) {
        return std::nullopt;
    }
    const int dirfd = ::dirfd(dir.get());
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    StatText stat;
    std::array<char, 32> path{};
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        const auto pid = parse_unsigned(name, u32_max);
        if (!pid || name.size() + sizeof "/stat" > path.size() ||
            !may_belong(*pid, group, real_table)) {
            continue;
        }
        *std::copy(name.begin(), name.end(), path.begin()) = '\0';
        std::copy_n("/stat", sizeof "/stat",
                    path.begin() + static_cast<std::ptrdiff_t>(name.size()));
        if (stat.read(dirfd, path.data()) && live_group_of(stat.text()) == group) {
            return static_cast<std::int32_t>(*pid);
        }
    }
    return std::nullopt;
}

bool is_member(std::int32_t pid, std::uint32_t group, const std::filesystem::path& root) {
    StatText stat;
    return stat.read(AT_FDCWD, stat_path(pid, root).c_str()) && live_group_of(stat.text()) == group;
}

Liveness liveness(std::int32_t pid, std::uint64_t recorded_start,
                  const std::filesystem::path& root) {
    if (const auto now = start_time(pid, root)) {
        return recorded_start != 0 && *now == recorded_start ? Liveness::same_process
                                                             : Liveness::stranger;
    }
    if (pid > 0 && group_alive(static_cast<std::uint32_t>(pid), root)) {
        return Liveness::group_only;
    }
    return Liveness::gone;
}

}  // namespace play::process
