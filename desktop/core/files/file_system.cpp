// The file system's id from statfs, the device number where it gives none.
#include "files/file_system.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace fsutil {

std::optional<std::string> file_system(const std::filesystem::path& folder) {
    struct stat st {};
    struct statfs about {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::statfs(folder.c_str(), &about) != 0) {
        return std::nullopt;
    }
    std::array<std::uint32_t, 2> id{};
    static_assert(sizeof(about.f_fsid) == sizeof(id));
    std::memcpy(id.data(), &about.f_fsid, sizeof(id));
    if (id[0] != 0 || id[1] != 0) {
        return fmt::format("{:08x}{:08x}", id[0], id[1]);
    }
    // A device number may change with the order drives appear in; it is the fallback only.
    return fmt::format("dev {}:{}", major(st.st_dev), minor(st.st_dev));
}

}  // namespace fsutil
