// Save archives: packing a save listing into one ZIP in memory, reading and checking an archive
// completely before anything on disk is touched, and replacing the local save files with the
// files of a checked archive.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/core_error.h"
#include "saves/listing.h"

namespace saves {

inline constexpr std::uint64_t max_archive_bytes = 268'435'456;     // 256 MiB
inline constexpr std::uint64_t max_unpacked_bytes = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t max_entry_name_bytes = 1024;

struct UnpackedFile {
    std::string name;  // checked: relative, '/'-separated, no empty, "." or ".." parts
    std::string data;
    bool operator==(const UnpackedFile&) const = default;
};

// The same files always give the same bytes. Fails with "save-too-large" once the archive
// passes 256 MiB, without reading further.
std::expected<std::string, core::CoreError> pack(const LocalSaves& saves);
// The same with another limit than 256 MiB, so tests can reach it with small files.
std::expected<std::string, core::CoreError> pack_within(const LocalSaves& saves,
                                                        std::uint64_t limit);

// Every entry checked and read; fails as a whole with "save-archive-invalid".
std::expected<std::vector<UnpackedFile>, core::CoreError> unpack(std::string_view archive);

// Removes the listed local files, then writes each unpacked file atomically below the root;
// refuses to write through a link or over anything that is not a regular file.
std::expected<void, core::CoreError> replace_files(const LocalSaves& current,
                                                   const std::vector<UnpackedFile>& files);

}  // namespace saves
