// install::plan: what an install or update keeps, which chunks it copies out of installed
// files, which it downloads, and which installed files it takes away; and the small steps that
// reconcile that comparison with what is really on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "contracts/manifest.h"
#include "install/state.h"

namespace install {

struct ReusableChunk {
    std::string sha256;
    std::string path;  // the installed file holding the chunk
    std::uint64_t offset = 0;
    bool operator==(const ReusableChunk&) const = default;
};

struct NeededChunk {
    std::string sha256;
    std::uint64_t size = 0;
    bool operator==(const NeededChunk&) const = default;
};

struct InstallPlan {
    std::vector<std::string> keep;  // new-manifest order
    std::vector<ReusableChunk> reuse;
    std::vector<NeededChunk> download;
    std::vector<std::string> remove;  // ascending byte order
    bool operator==(const InstallPlan&) const = default;
};

using SizeIndex = std::unordered_map<std::string, std::uint64_t>;
using PathSet = std::unordered_set<std::string>;

InstallPlan plan(const manifest::BuildManifest* installed, const manifest::BuildManifest& next);

SizeIndex installed_sizes(const std::optional<LoadedState>& state);
// The kept paths whose file on disk is a regular file of the installed size (not hashed).
PathSet confirm_kept(const std::filesystem::path& game, const std::vector<std::string>& keep,
                     const SizeIndex& sizes);
// Every new file, with its index in the manifest, whose path is not confirmed as kept.
std::vector<std::pair<std::size_t, manifest::ManifestFile>> files_to_write(
    const manifest::BuildManifest& next, const PathSet& kept);
// The removals that still stand on disk (any kind of entry).
std::vector<std::string> present_removals(const std::filesystem::path& game,
                                          const std::vector<std::string>& remove);

}  // namespace install
