// Where a local file system's writes go: the device of its files, or for one whose files carry
// a number of no device, the devices it names itself (btrfs in /sys/fs/btrfs, an overlay by its
// upper layer in /proc/self/mountinfo).
#include "files/block_devices.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "files/unique_fd.h"

namespace fsutil {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t btrfs_type = 0x9123683EU;
constexpr std::uint32_t overlay_type = 0x794C7630U;

// How many overlays stacked on overlays are followed down to a disk.
constexpr int deepest_overlay = 8;

// A btrfs's member devices, listed under its id (BTRFS_IOC_FS_INFO, which anyone may ask).
std::vector<dev_t> btrfs_devices(int fd) {
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) {
        return {};
    }
    // As the kernel names the folder: 8-4-4-4-12 hex digits.
    std::string uuid;
    for (std::size_t i = 0; i < sizeof info.fsid; ++i) {
        uuid +=
            fmt::format("{}{:02x}", i == 4 || i == 6 || i == 8 || i == 10 ? "-" : "", info.fsid[i]);
    }
    std::vector<dev_t> devices;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path("/sys/fs/btrfs") / uuid / "devices", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "dev");
        unsigned int major_number = 0;
        unsigned int minor_number = 0;
        char colon = 0;
        if (in >> major_number >> colon >> minor_number && colon == ':') {
            devices.push_back(makedev(major_number, minor_number));
        }
    }
    return devices;
}

// A field of /proc/self/mountinfo as the kernel escaped it: "\ooo" is the byte of that octal.
std::string unescaped(std::string_view field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            text.push_back(static_cast<char>(((field[i + 1] - '0') << 6) |
                                             ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// A folder as an overlay reads it from its options, which the mount list shows as they were
// given: a '\' takes the next byte as it is (a ',', ':' or '\' in a folder's name is given
// after a '\'), and one last is dropped.
std::string overlay_unescaped(std::string_view option) {
    std::string text;
    for (std::size_t i = 0; i < option.size(); ++i) {
        if (option[i] == '\\' && ++i == option.size()) {
            break;
        }
        text.push_back(option[i]);
    }
    return text;
}

// The upper layer of the overlay mount that holds `fd` (its mount by /proc/self/fdinfo, its
// options by /proc/self/mountinfo); empty when it has none.
std::string overlay_upper(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string mount;
    for (std::string line; mount.empty() && std::getline(info, line);) {
        std::istringstream words(line);
        std::string key;
        if (words >> key && key == "mnt_id:") {
            words >> mount;
        }
    }
    if (mount.empty()) {
        return {};
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream words(line);
        std::string id;
        const auto separator = line.find(" - ");
        if (!(words >> id) || id != mount || separator == std::string::npos) {
            continue;
        }
        // After the separator: the type, the source and the file system's own options, each
        // after one space (a source given empty is an empty field).
        std::istringstream about(line.substr(separator + 3));
        std::string type;
        std::string source;
        std::string options;
        std::getline(std::getline(std::getline(about, type, ' '), source, ' '), options, ' ');
        std::istringstream each(options);
        for (std::string option; std::getline(each, option, ',');) {
            if (option.starts_with("upperdir=")) {
                return overlay_unescaped(unescaped(std::string_view(option).substr(9)));
            }
        }
        return {};
    }
    return {};
}

std::vector<dev_t> devices_of(int fd, int overlays_left) {
    struct statfs about {};
    struct stat st {};
    if (::fstatfs(fd, &about) != 0 || ::fstat(fd, &st) != 0) {
        return {};
    }
    const auto type = static_cast<std::uint32_t>(about.f_type);
    if (type == btrfs_type) {
        return btrfs_devices(fd);
    }
    if (type == overlay_type) {
        const std::string upper = overlay_upper(fd);
        // A layer named relative was found from the working folder of whoever mounted it, which
        // is not ours: no known disk.
        if (!upper.starts_with('/') || overlays_left == 0) {
            return {};
        }
        const UniqueFd layer(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return layer ? devices_of(layer.get(), overlays_left - 1) : std::vector<dev_t>{};
    }
    if (major(st.st_dev) != 0) {
        return {st.st_dev};
    }
    return {};
}

}  // namespace

std::vector<dev_t> block_devices_of(int fd) {
    return devices_of(fd, deepest_overlay);
}

}  // namespace fsutil
