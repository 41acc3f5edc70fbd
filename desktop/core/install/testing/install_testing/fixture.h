// Test fixtures for the install side: signed builds made with the development key of this
// build, game folders installed directly, and journals staged the way a job stages them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "contracts/envelope.h"
#include "contracts/manifest.h"
#include "install/records.h"

namespace install::fixture {

struct BuildFile {
    std::string path;
    std::string content;
    bool executable = false;
};

struct Build {
    std::vector<BuildFile> files;  // sorted by path
    manifest::BuildManifest manifest;
    contracts::Envelope envelope;
};

inline constexpr std::string_view game_id = "0f6e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// A build id of the manifest form, from a small number.
std::string build_id(int n);

// A signed build of `slug`; each file is cut into chunks of `chunk_size` bytes and the first
// file is the launched one. `manifest_text` below gives the payload alone.
// `empty_dirs` in byte order.
Build make_build(std::string_view slug, std::string_view build, std::vector<BuildFile> files,
                 std::size_t chunk_size = 1 << 20, const std::vector<std::string>& empty_dirs = {});
std::string manifest_text(std::string_view slug, std::string_view build,
                          const std::vector<BuildFile>& files, std::size_t chunk_size,
                          const std::vector<std::string>& extra_paths = {},
                          const std::vector<std::string>& empty_dirs = {});

install::InstalledState installed_state(const Build& build, std::string swap_id);

// The build's files in `game` and its installed.json, as a finished install leaves them.
void install_directly(const std::filesystem::path& game, const Build& build);

// Writes every file of `next` that differs from `installed` (or all of them) to the staging
// folder and returns the journal that swaps them in, as a job builds it.
install::Journal stage(const std::filesystem::path& game, const Build& next, const Build* installed,
                       const std::string& swap_id);

// `size` bytes of content that differs for each `n`.
std::string content_of(int n, std::size_t size);

// Writes a file, creating its folders.
void put_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace install::fixture
