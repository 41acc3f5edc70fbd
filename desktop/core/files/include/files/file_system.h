// Which file system holds a folder, told in a way that follows the file system rather than the
// device slot it happens to be plugged into: what library marks and save roots compare to see a
// drive that is away or another one in its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fsutil {

// Names the file system that holds the folder, to compare with what a later look finds: its
// id from statfs (kept across reboots and replugging for disk file systems), or its device
// where the file system gives no id. Nothing when the path is no folder or can't be examined.
std::optional<std::string> file_system(const std::filesystem::path& folder);

}  // namespace fsutil
