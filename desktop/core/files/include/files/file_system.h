// Which file system holds a folder, told in a way that follows the file system rather than the
// device slot it happens to be plugged into: what library marks and save roots compare to see a
// drive that is away or another one in its place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace fsutil {

// Names the file system that holds the folder, to compare with what a later look finds: its
// id from statfs (kept across reboots and replugging for disk file systems), or its device
// where the file system gives no id. Nothing when the path is no folder or can't be examined.
std::optional<std::string> file_system(const std::filesystem::path& folder);
// The same for an open folder: the one it was opened as, wherever its path leads by now.
std::optional<std::string> file_system_of(int folder_fd);

// Whether `name`, as `file_system` named a file system on `device`, tells no more than that
// device slot: FAT, exFAT and XFS derive their id from the device, and one without an id is
// named by it. Another drive plugged into the same slot then gets the same name.
bool names_only_the_slot(const std::string& name, dev_t device);

}  // namespace fsutil
