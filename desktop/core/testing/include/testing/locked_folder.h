// For tests: a folder made to refuse new entries and removals, as a read-only folder does, and a
// file or folder made immutable or append-only.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace core::testing {

// Sets or clears an inode flag (`FS_*_FL`) of a file or folder. False when the file system or
// the process can't.
inline bool set_inode_flag(const std::filesystem::path& path, int flag, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | flag) : (flags & ~flag);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
}

// Sets or clears the immutable flag of a file or folder, which refuses its change, removal and
// renaming even to a privileged process.
inline bool set_immutable(const std::filesystem::path& path, bool immutable) {
    return set_inode_flag(path, FS_IMMUTABLE_FL, immutable);
}

// Sets or clears the append-only flag: a folder takes new entries but refuses removals and
// renaming, of its entries and of itself, even to a privileged process.
inline bool set_append_only(const std::filesystem::path& path, bool append_only) {
    return set_inode_flag(path, FS_APPEND_FL, append_only);
}

// Makes a folder refuse new entries and removals, or take them again: by its mode, or for a
// privileged process, which modes do not bind, by the immutable flag (which also refuses that
// the folder itself is renamed). False when neither is possible here.
inline bool refuse_new_entries(const std::filesystem::path& folder, bool refuse) {
    if (::geteuid() != 0) {
        return ::chmod(folder.c_str(), refuse ? 0500 : 0700) == 0;
    }
    return set_immutable(folder, refuse);
}

}  // namespace core::testing
