// The nearest folder above a save root that is there.
#include "folder_above.h"

#include <fcntl.h>

#include <cerrno>

#include "files/answer_within.h"
#include "files/stall_watch.h"

namespace saves::detail {

// Climbs from the root, opening one parent at a time until one is there. The root itself is never
// opened, so its own name is in `missing` even when it exists.
std::expected<FolderAbove, core::CoreError> folder_above(const std::filesystem::path& root) {
    std::filesystem::path at = root.lexically_normal();
    // `/a/b/` keeps its last slash when normalized, which would make the first name an empty one.
    if (!at.has_filename()) {
        at = at.parent_path();
    }
    FolderAbove found;
    while (at.has_relative_path()) {
        found.missing.insert(found.missing.begin(), at.filename().string());
        at = at.parent_path();
        found.fd = fsutil::UniqueFd(fsutil::drive_call(
            [&] { return ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        // Saved before `answered()` runs, since a later call could change errno.
        const int err = errno;
        fsutil::answered();
        if (found.fd) {
            return found;
        }
        if (err != ENOENT) {
            return std::unexpected(core::CoreError::from_errno(err));
        }
    }
    return std::unexpected(core::CoreError::from_errno(ENOENT));
}

}  // namespace saves::detail
