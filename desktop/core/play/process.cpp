// Readers of the Linux process table (proc(5)).
#include "play/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <memory>

#include "base/ascii.h"

namespace play::process {
namespace {

// A stat file is a few hundred bytes; a name is at most 64 with the kernel's escapes.
constexpr std::size_t stat_buffer = 4096;

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Reads <dirfd>/<name> whole into `out`; false when it cannot be read.
bool read_small_file(int dirfd, const char* name, std::string& out) {
    const FdCloser file{::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        return false;
    }
    std::array<char, stat_buffer> buffer;
    out.clear();
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (out.size() > 16 * stat_buffer) {
            return false;
        }
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::vector<std::string>> fields_of(const std::string& text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> fields;
    std::size_t at = close + 1;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() && !is_space(text[at])) {
            ++at;
        }
        if (at > start) {
            fields.emplace_back(text, start, at - start);
        }
    }
    return fields;
}

std::optional<std::vector<std::string>> read_stat_at(int dirfd, const std::string& name) {
    std::string text;
    if (!read_small_file(dirfd, name.c_str(), text)) {
        return std::nullopt;
    }
    return fields_of(text);
}

bool is_dead(const std::vector<std::string>& fields) {
    return !fields.empty() && (fields[0] == "X" || fields[0] == "x" || fields[0] == "Z");
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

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
    return read_stat_at(AT_FDCWD, (root / std::to_string(pid) / "stat").string());
}

std::optional<std::uint64_t> start_time(std::int32_t pid, const std::filesystem::path& root) {
    const auto fields = read_stat(pid, root);
    if (!fields || is_dead(*fields) || fields->size() < 20) {
        return std::nullopt;
    }
    return parse_unsigned((*fields)[19], std::numeric_limits<std::uint64_t>::max());
}

bool group_alive(std::uint32_t group, const std::filesystem::path& root) {
    return live_member(group, root).has_value();
}

std::optional<std::int32_t> live_member(std::uint32_t group, const std::filesystem::path& root) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(root.c_str()));
    if (!dir) {
        return std::nullopt;
    }
    const int dirfd = ::dirfd(dir.get());
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    std::string path;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        const auto pid = parse_unsigned(name, u32_max);
        if (!pid) {
            continue;
        }
        path.assign(name);
        path += "/stat";
        const auto fields = read_stat_at(dirfd, path);
        if (!fields || fields->size() <= 2 || is_dead(*fields)) {
            continue;
        }
        if (parse_unsigned((*fields)[2], u32_max) == group) {
            return static_cast<std::int32_t>(*pid);
        }
    }
    return std::nullopt;
}

bool is_member(std::int32_t pid, std::uint32_t group, const std::filesystem::path& root) {
    const auto fields = read_stat(pid, root);
    return fields && fields->size() > 2 && !is_dead(*fields) &&
           parse_unsigned((*fields)[2], std::numeric_limits<std::uint32_t>::max()) == group;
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
