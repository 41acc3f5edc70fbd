// The install plan: a pure comparison of two manifests, then checks against the disk.
#include "install/plan.h"

#include <sys/stat.h>

#include <algorithm>

#include "files/answer_within.h"
#include "install/safe_path.h"

namespace install {
namespace {

// None stands for a path the join refuses as well as for a failed or empty look, so a caller
// treats all of them as not there.
std::optional<struct stat> lstat_joined(const std::filesystem::path& game, const std::string& rel) {
    auto joined = safe_path::join(game, rel);
    if (!joined) {
        return std::nullopt;
    }
    struct stat st {};
    if (fsutil::drive_call([&] { return ::lstat(joined->c_str(), &st); }) != 0) {
        return std::nullopt;
    }
    return st;
}

}  // namespace

// Works from digests alone and never touches the disk. With no installed build both maps stay
// empty, so every distinct chunk is downloaded and nothing is kept or removed. The maps and sets
// hold views into the two manifests; the result holds its own strings.
InstallPlan plan(const manifest::BuildManifest* installed, const manifest::BuildManifest& next) {
    std::unordered_map<std::string_view, std::string_view> file_digests;
    std::unordered_map<std::string_view, std::pair<std::string_view, std::uint64_t>> chunk_homes;
    if (installed != nullptr) {
        for (const auto& file : installed->files) {
            file_digests.emplace(file.path, file.sha256);
            for (const auto& chunk : file.chunks) {
                chunk_homes.try_emplace(chunk.sha256, file.path, chunk.offset.value);
            }
        }
    }

    InstallPlan result;
    std::unordered_set<std::string_view> handled;
    std::unordered_set<std::string_view> next_paths;
    for (const auto& file : next.files) {
        next_paths.insert(file.path);
        // Path and digest must both match. A file that only moved is not kept, but its chunks are
        // found again below under the old path.
        if (auto it = file_digests.find(file.path);
            it != file_digests.end() && it->second == file.sha256) {
            result.keep.push_back(file.path);
            continue;
        }
        for (const auto& chunk : file.chunks) {
            // One set serves all files, so a chunk shared by two of them is planned once, by the
            // first that is not kept.
            if (!handled.insert(chunk.sha256).second) {
                continue;
            }
            // A local copy wins over a download, even when its file is due for removal or
            // rewriting.
            if (auto home = chunk_homes.find(chunk.sha256); home != chunk_homes.end()) {
                result.reuse.push_back(
                    {chunk.sha256, std::string(home->second.first), home->second.second});
            } else {
                result.download.push_back({chunk.sha256, chunk.size.value});
            }
        }
    }
    if (installed != nullptr) {
        for (const auto& file : installed->files) {
            if (!next_paths.contains(file.path)) {
                result.remove.push_back(file.path);
            }
        }
        std::stable_sort(result.remove.begin(), result.remove.end());
    }
    return result;
}

SizeIndex installed_sizes(const std::optional<LoadedState>& state) {
    SizeIndex sizes;
    if (state) {
        for (const auto& file : state->manifest.files) {
            sizes.emplace(file.path, file.size.value);
        }
    }
    return sizes;
}

// Compares kind and size only, not content: an indexed size of 3 turns away a two-byte file, but
// not another three-byte one. A path without an indexed size is not kept and so gets written
// again.
PathSet confirm_kept(const std::filesystem::path& game, const std::vector<std::string>& keep,
                     const SizeIndex& sizes) {
    PathSet kept;
    for (const auto& rel : keep) {
        const auto size = sizes.find(rel);
        if (size == sizes.end()) {
            continue;
        }
        const auto st = lstat_joined(game, rel);
        if (st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == size->second) {
            kept.insert(rel);
        }
    }
    return kept;
}

std::vector<std::pair<std::size_t, manifest::ManifestFile>> files_to_write(
    const manifest::BuildManifest& next, const PathSet& kept) {
    std::vector<std::pair<std::size_t, manifest::ManifestFile>> files;
    // The index is the place in the manifest, not in the result: if file 0 is kept, the first pair
    // starts with 1.
    for (std::size_t i = 0; i < next.files.size(); ++i) {
        if (!kept.contains(next.files[i].path)) {
            files.emplace_back(i, next.files[i]);
        }
    }
    return files;
}

std::vector<std::string> present_removals(const std::filesystem::path& game,
                                          const std::vector<std::string>& remove) {
    std::vector<std::string> present;
    for (const auto& rel : remove) {
        // Files already gone are left out, so the journal lists only removals that have something
        // to remove. Any kind of entry counts, a folder too.
        if (lstat_joined(game, rel)) {
            present.push_back(rel);
        }
    }
    return present;
}

}  // namespace install
