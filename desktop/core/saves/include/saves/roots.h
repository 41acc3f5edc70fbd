// Save roots: the home and Documents folders found once per play service, the Unity
// persistent-data folder of a game, and the expansion of a save-root template such as
// "{documents}/My Games/Example" into an absolute folder, refusing every relative part that is
// not a plain folder name. Also where a root leads: the folder behind a root that is a link, and
// a link on the way that leads nowhere.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core_error.h"
#include "wire/cloud_saves.h"

namespace saves::roots {

// The operating system whose Unity folder rule applies; this build always uses Linux.
enum class OsKind { linux, windows, macos };

struct SaveRootDirs {
    std::filesystem::path home;
    std::filesystem::path documents;
    OsKind os = OsKind::linux;
    bool operator==(const SaveRootDirs&) const = default;
};

// The folders from HOME and XDG_DOCUMENTS_DIR; nothing when HOME is unset or empty.
std::optional<SaveRootDirs> documents_dir();

// The folder a Unity game keeps its persistent data in, below the home folder.
std::expected<std::filesystem::path, core::CoreError> unity_base(const SaveRootDirs& dirs,
                                                                 const api::UnityNames& unity);

// The absolute folder a template stands for.
std::expected<std::filesystem::path, core::CoreError> expand(
    const SaveRootDirs& dirs, std::string_view template_text,
    const std::optional<api::UnityNames>& unity);

// The name unchanged when it is one plain folder name (1 to 255 bytes, not "." or "..", none
// of '/', '\', ':' or NUL).
std::expected<std::string, core::CoreError> check_folder_name(std::string_view name);

// Refuses an expanded root where a game has no business writing: the home or Documents folder
// itself, or a folder equal to, inside or above a place that holds keys, programs run at login
// or by a shell, browser profiles or the launcher's own data; compared both as written and as
// real paths, so a link on the way leads nowhere else. Save roots come unsigned from the
// server, and replacing the files of such a folder would let a server plant or remove them.
// `template_text` is what `root` was expanded from, for the message.
std::expected<void, core::CoreError> check_allowed(const SaveRootDirs& dirs,
                                                   std::string_view template_text,
                                                   const std::filesystem::path& root,
                                                   const std::filesystem::path& launcher_data);

// The path as the file system finds it: the longest existing part resolved through every link
// (dangling ones too, as far as they lead), the rest appended as written.
std::filesystem::path real_path(const std::filesystem::path& path);

// The folder a save root stands for: when the root is a link that leads to a folder (a save
// folder moved to another disk with a link left at its old path), that folder (`real_path`), as a
// link among the root's parent folders is followed; otherwise the root itself, so a link that
// leads nowhere is never taken for the place to make a folder. Links inside the root are not
// followed.
std::filesystem::path followed(const std::filesystem::path& root);

// A link on the way to the root (among its parent folders, or the root itself) that leads to
// nothing: what it points at is missing (its drive away, say), or it ends in a loop. The first
// such link; nothing when every link on the way leads somewhere. Nothing may be made through
// one: a folder made where it points would land on whatever disk holds that path now.
std::optional<std::filesystem::path> dangling_link(const std::filesystem::path& root);

}  // namespace saves::roots
