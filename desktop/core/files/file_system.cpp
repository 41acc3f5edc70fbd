// The file system's id from statfs, the device number where it gives none. Each look is a drive
// call, so work given up asks the drive nothing more.
#include "files/file_system.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "files/stall_watch.h"

namespace fsutil {

namespace {

std::string id_text(std::uint32_t low, std::uint32_t high) {
    return fmt::format("{:08x}{:08x}", low, high);
}

std::string device_name(dev_t device) {
    return fmt::format("dev {}:{}", major(device), minor(device));
}

// The name of the file system `about` describes, which holds the folder `st` describes.
std::string name_of(const struct stat& st, const struct statfs& about) {
    std::array<std::uint32_t, 2> id{};
    static_assert(sizeof(about.f_fsid) == sizeof(id));
    std::memcpy(id.data(), &about.f_fsid, sizeof(id));
    if (id[0] != 0 || id[1] != 0) {
        return id_text(id[0], id[1]);
    }
    // A device number may change with the order drives appear in; it is the fallback only.
    return device_name(st.st_dev);
}

}  // namespace

std::optional<std::string> file_system(const std::filesystem::path& folder) {
    struct stat st {};
    struct statfs about {};
    if (drive_call([&] { return ::lstat(folder.c_str(), &st); }) != 0 || !S_ISDIR(st.st_mode) ||
        drive_call([&] { return ::statfs(folder.c_str(), &about); }) != 0) {
        return std::nullopt;
    }
    return name_of(st, about);
}

std::optional<std::string> file_system_of(int folder_fd) {
    struct stat st {};
    struct statfs about {};
    if (drive_call([&] { return ::fstat(folder_fd, &st); }) != 0 || !S_ISDIR(st.st_mode) ||
        drive_call([&] { return ::fstatfs(folder_fd, &about); }) != 0) {
        return std::nullopt;
    }
    return name_of(st, about);
}

bool names_only_the_slot(const std::string& name, dev_t device) {
    // The device as the kernel encodes it into those ids.
    const unsigned int major_number = major(device);
    const unsigned int minor_number = minor(device);
    const std::uint32_t encoded =
        (minor_number & 0xffU) | (major_number << 8U) | ((minor_number & ~0xffU) << 12U);
    return name == id_text(encoded, 0) || name == device_name(device);
}

}  // namespace fsutil
