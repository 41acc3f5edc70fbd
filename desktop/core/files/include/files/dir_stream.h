// fsutil::DirStream: one open folder stream (opendir), closed exactly once.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>

#include "files/stall_watch.h"

namespace fsutil {

struct DirStreamCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirStreamCloser>;

// The folder's stream, or empty with errno set, as opendir leaves it. A drive call: refused
// (ECANCELED) once the thread's work was given up.
inline DirStream open_dir(const std::filesystem::path& folder) {
    return DirStream(drive_call([&] { return ::opendir(folder.c_str()); }));
}

}  // namespace fsutil
