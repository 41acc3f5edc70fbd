// install::apply: stages the files of a build in `.tovrin/staging` before the swap. It checks
// the free space, fetches the chunks that are not reusable straight into their places in the
// staged files (`staging/files/{sha256}-{index}.tmp`), copies reused and repeated chunks,
// verifies each file, flushes them to disk together and only then gives each its staged name
// `staging/files/{sha256}-{index}`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "contracts/manifest.h"
#include "fetch/fetch.h"
#include "install/dir.h"
#include "install/plan.h"
#include "install/records.h"

namespace install {

using download::DownloadError;
using FileList = std::vector<std::pair<std::size_t, manifest::ManifestFile>>;

inline constexpr std::string_view staging_folder = "staging";

struct StagingContext {
    download::JobEnv& job;
    std::unique_ptr<download::fetch::FetchContext> fetch;
    // chunk digest -> (installed file holding it, offset)
    std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> reuse;
};

StagingContext fetch_context(download::JobEnv& job, std::string build_id,
                             std::vector<std::string> wanted);

// The folder `name` in `parent` (`staging` in `.tovrin`, `files` in `staging`), made when missing.
// Anything else at the name (a link, a file, a pipe) counts as absent: it goes by name, a link
// without its target, and a folder takes its place.
std::expected<Dir, std::error_code> open_staging_folder(const Dir& parent, const std::string& name);

// A regular file beneath an open game folder, opened for reading without following any link
// (`fsutil::open_regular`): whatever else stands there is refused at once.
std::expected<fsutil::UniqueFd, std::error_code> open_in(const Dir& root, std::string_view rel);
// Sets or clears all three execute bits of an open file; written only when it changes.
std::expected<void, std::error_code> set_executable_fd(int fd, bool on);

namespace apply {

struct Downloaded {
    std::uint64_t chunks = 0;
    std::uint64_t bytes = 0;
};

// The staged name relative to `.tovrin`.
std::string staged_name(const manifest::ManifestFile& file, std::size_t index);

// Stages `files`; the chunks in `context.reuse` are copied from the installed files, every
// other chunk is fetched once into its first place in a staged file.
std::expected<Downloaded, DownloadError> apply_plan(StagingContext& context, const FileList& files);

// Reads the chunk at `offset` of an installed file into `bytes`; true when it is the chunk.
bool copy_chunk_from_old(const Dir& game, std::string_view path, std::uint64_t offset,
                         const manifest::ChunkRef& chunk, std::string& bytes);

// The swap's operations for the staged `files`; `swap::apply` sets their hadOld.
std::vector<install::SwapOp> swap_ops(const FileList& files);

}  // namespace apply

// Removes the staging folder and everything in it; a link in its place goes itself.
std::expected<void, DownloadError> remove_staging(const std::filesystem::path& game);

}  // namespace install
