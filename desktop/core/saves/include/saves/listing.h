// The save files of one root: the pattern matcher, the walk that lists the files the include
// and exclude patterns keep, and the fingerprint that changes whenever a save file is added,
// removed, moved, resized or edited.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core_error.h"
#include "json/record.h"

namespace saves {

struct SaveFile {
    std::string path;  // relative to the save root, parts joined by '/'
    std::uint64_t size = 0;
    std::uint64_t modifiedMs = 0;  // 0 before 1970 or when unknown
    bool operator==(const SaveFile&) const = default;
};

struct LocalSaves {
    std::filesystem::path root;
    std::vector<SaveFile> files;  // sorted by path, byte order
    std::string fingerprint;      // 64 lower-case hex digits
    // The file system the root was on once its files were read (`fsutil::file_system`): what a
    // sync records with them, even when the drive is pulled while they upload. Nothing when
    // the root was no folder. A root that is a link names the file system of the folder it
    // leads to.
    std::optional<std::string> fileSystem = std::nullopt;
    // For a root that wasn't there at all: the file system of the nearest folder above it that
    // was, where a replace makes it. A replace that finds the root there after all, or that
    // folder on another file system (a drive plugged back in meanwhile), writes nothing.
    std::optional<std::string> fileSystemAbove = std::nullopt;
    bool operator==(const LocalSaves&) const = default;
};

// Folders nested deeper than this below the root are not listed.
inline constexpr unsigned max_walk_depth = 32;

namespace glob {
// True when the pattern matches the whole path: "**" spans whole segments, '*' any run of
// bytes within one, '?' exactly one byte.
bool matches(std::string_view pattern, std::string_view path);
}  // namespace glob

// True when the file is kept: some include pattern matches (or there is none) and no exclude
// pattern does.
bool walk_filter(std::span<const std::string> include, std::span<const std::string> exclude,
                 std::string_view path);

// Appends the kept regular files below `folder`; links, special files, names that are not
// UTF-8 and the folders a replace of save files keeps for itself (".tovrin-replace…") are
// skipped.
std::expected<void, core::CoreError> walk(const std::filesystem::path& folder,
                                          std::string_view prefix,
                                          std::span<const std::string> include,
                                          std::span<const std::string> exclude, unsigned depth,
                                          std::vector<SaveFile>& into);

// Lists the root (a missing root or one that is not a folder lists nothing; a root that is a
// link to a folder lists that folder), digests it and names its file system.
std::expected<LocalSaves, core::CoreError> fingerprint(const std::filesystem::path& root,
                                                       std::span<const std::string> include,
                                                       std::span<const std::string> exclude);

// The SHA-256 of one file's content.
using ContentDigest = std::array<std::uint8_t, 32>;
ContentDigest content_sha256(std::string_view bytes);
// The fingerprint `fingerprint` gives for `files` (in path order) whose contents have the digests
// `contents`, one per file.
std::string fingerprint_of(std::span<const SaveFile> files,
                           std::span<const ContentDigest> contents);

// The file system of the folder the root stands for (`roots::followed`), as `fingerprint` names
// it; nothing when that is no folder.
std::optional<std::string> root_file_system(const std::filesystem::path& root);

// The fingerprint of a listing without files: the digest of nothing.
inline constexpr std::string_view empty_fingerprint =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sum of the listed sizes; stops at the largest number instead of wrapping.
std::uint64_t total_size(const LocalSaves& saves);
// The newest modification time of the listed files; nothing when there are none.
std::optional<std::uint64_t> newest_modified_ms(const LocalSaves& saves);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string archive_sha256(std::string_view bytes);

}  // namespace saves

template <>
inline constexpr auto json::record<saves::SaveFile> =
    json::Record{"SaveFile", json::required("path", &saves::SaveFile::path),
                 json::required("size", &saves::SaveFile::size),
                 json::required("modifiedMs", &saves::SaveFile::modifiedMs)};
extern template struct json::RecordCodec<saves::SaveFile>;
