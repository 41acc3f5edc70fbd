// install::safe_path: the one gate through which a relative path from a manifest, an installed
// state or a journal becomes a path inside a game folder. It refuses names against the manifest
// path rules or inside `.tovrin`, and paths that pass through a symbolic link or a non-folder.
// These checks give the exact refusal texts; the file work itself goes through descriptors
// (install/dir.h), so a link swapped in after a check still cannot redirect it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "contracts/manifest.h"
#include "fetch/error.h"

namespace install {

using download::DownloadError;

// The launcher's own folder inside a game folder; no manifest path may start with it.
inline constexpr std::string_view launcher_folder = ".tovrin";

namespace safe_path {

std::expected<void, DownloadError> check_relative(std::string_view rel);
// Nothing when the folder is missing or a real folder; "{} is a symlink", "{} is not a folder".
std::expected<void, DownloadError> check_dir(const std::filesystem::path& dir);
std::expected<std::filesystem::path, DownloadError> join(const std::filesystem::path& root,
                                                         std::string_view rel);
std::expected<std::filesystem::path, DownloadError> ensure_parents(
    const std::filesystem::path& root, std::string_view rel);
std::expected<std::filesystem::path, DownloadError> ensure_dir(const std::filesystem::path& root,
                                                               std::string_view rel);
std::expected<void, std::error_code> set_executable(const std::filesystem::path& file, bool on);
std::expected<void, DownloadError> check_manifest_paths(const manifest::BuildManifest& manifest);

// A folder shown as text, bytes that are not UTF-8 as the replacement character.
std::string display(const std::filesystem::path& path);
// unsafe-path "{rel}: {reason}".
DownloadError refusal(std::string_view rel, std::string_view reason);

}  // namespace safe_path

}  // namespace install
