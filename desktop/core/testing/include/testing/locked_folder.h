// For tests: a folder made to refuse new entries and removals, as a read-only folder does, and a
// file or folder made immutable.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace core::testing {

// Sets or clears the immutable flag of a file or folder, which refuses its change, removal and
// renaming even to a privileged process. False when the file system or the process can't.
inline bool set_immutable(const std::filesystem::path& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return done;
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
