// Repair, uninstall and the cleanup after a cancelled job. Every file is reached through
// descriptors opened without following links, so whatever links a game planted, nothing
// outside its folder is read, written or deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "files/answer_within.h"
#include "files/fsutil.h"
#include "install/apply.h"
#include "install/check.h"
#include "install/runner.h"
#include "install/safe_path.h"
#include "install/state.h"
#include "install/swap.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using fsutil::UniqueFd;

bool is_kind(const std::optional<struct stat>& st, mode_t kind) {
    return st && (st->st_mode & S_IFMT) == kind;
}
// A look that failed counts as not of the kind, the same as an absent entry, so callers need no
// error branch of their own.
bool is_kind(const std::expected<std::optional<struct stat>, std::error_code>& st, mode_t kind) {
    return st && is_kind(*st, kind);
}

// An entry of the game folder found through its parent folder, never following a link.
struct Located {
    // Empty alike for a refused path, a parent that cannot be walked, a failed stat and an absent
    // name; callers then leave the entry alone.
    std::optional<struct stat> st;
    std::optional<Dir> walked;  // the parent when it is not the game folder itself
    // Points at the caller's root, which must outlive this, or at `walked` above. It is null when
    // the path was refused or its parent could not be reached, so use it only once `st` is known
    // to be set.
    const Dir* parent = nullptr;
    std::string_view name;
};

Located look(const Dir& root, std::string_view rel) {
    Located found;
    if (!safe_path::check_relative(rel)) {
        return found;
    }
    // For "bin/game" the folder "bin" is walked from the root and "game" is looked up in it; a
    // bare "game" has no folder part, so the root itself is the parent.
    const auto [folder, name] = split_last(rel);
    found.name = name;
    if (folder.empty()) {
        found.parent = &root;
    } else if (auto dir = root.walk(folder)) {
        found.walked = std::move(*dir);
        found.parent = &*found.walked;
    } else {
        return found;
    }
    if (auto st = found.parent->stat(name)) {
        found.st = *st;
    }
    return found;
}

}  // namespace

std::expected<RepairReport, DownloadError> Engine::repair(download::JobEnv& env) const {
    const fs::path& game = env.game;
    env.tracker.set_phase(download::ProgressPhase::preparing, 0, 0);
    // An interrupted swap has to be settled first, because it decides which build's state and
    // files the checks below will find.
    if (auto recovered = swap::recover(game); !recovered) {
        return std::unexpected(recovered.error());
    }
    // A repair job brings no slug here, so the folder's own name is what the state is checked
    // against, where an install passes the slug of its job.
    auto installed = state::read(keys_, game, game.filename().string());
    if (!installed) {
        return std::unexpected(installed.error());
    }
    const manifest::BuildManifest& manifest = installed->manifest;
    env.tracker.set_build_id(manifest.buildId);
    env.tracker.set_phase(download::ProgressPhase::verifying, 0, manifest.totalSize.value);
    auto opened = open_game(game, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }

    // The results come in the order of the manifest's files, and the loop below pairs the two by
    // index.
    auto checked = check_files(opened->game, manifest.files, env.control,
                               {0, [&env](std::uint64_t bytes) { env.tracker.add(bytes); }});
    if (!checked) {
        return std::unexpected(checked.error());
    }
    // The first file and offset found for a digest, in manifest order.
    std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> verified;
    FileList wrong;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& file = manifest.files[i];
        const FileCheck& found = (*checked)[i];
        for (std::size_t c = 0; c < file.chunks.size(); ++c) {
            // Good chunks of a wrong file count too: if only the middle one of three is damaged,
            // the other two are copied from the file itself and at most the middle one is
            // downloaded.
            if (found.chunk_ok[c]) {
                verified.try_emplace(file.chunks[c].sha256, file.path, file.chunks[c].offset.value);
            }
        }
        if (!found.right()) {
            // The manifest index goes along because a place in `wrong` no longer tells it once a
            // right file was skipped.
            wrong.emplace_back(i, file);
            continue;
        }
        // A right file keeps its content; its mode is put right in place.
        auto fd = open_in(opened->game, file.path);
        if (!fd) {
            return std::unexpected(DownloadError::io(fd.error()));
        }
        if (auto mode = set_executable_fd(fd->get(), file.executable); !mode) {
            return std::unexpected(DownloadError::io(mode.error()));
        }
    }
    env.tracker.flush();

    std::vector<std::string> wanted;
    std::unordered_set<std::string_view> seen;
    for (const auto& [index, file] : wrong) {
        for (const auto& chunk : file.chunks) {
            // A digest is asked for only when no checked chunk has it, and once even if two wrong
            // files need it. `seen` holds views into the strings of `wrong`, so that list must
            // stay unchanged during the loop.
            if (!verified.contains(chunk.sha256) && seen.insert(chunk.sha256).second) {
                wanted.push_back(chunk.sha256);
            }
        }
    }
    StagingContext context = fetch_context(env, manifest.buildId, wanted);
    // Moved only here, since the loop above still looks digests up in it.
    context.reuse = std::move(verified);

    RepairReport report;
    report.buildId = manifest.buildId;
    report.filesChecked = manifest.files.size();
    if (!wrong.empty()) {
        auto downloaded = apply::apply_plan(context, wrong);
        if (!downloaded) {
            return std::unexpected(downloaded.error());
        }
        // Last look at the control before files move into place; once the swap starts, the repair
        // runs on to its result or an error.
        if (auto stopped = env.control.check(); !stopped) {
            return std::unexpected(stopped.error());
        }
        install::Journal journal;
        journal.swapId = fsutil::unique_stamp();
        journal.ops = apply::swap_ops(wrong);
        // Build, version and install time stay as installed; only the swap id is new, and the
        // journal and the state must carry the same one.
        journal.newState = installed->state;
        journal.newState.swapId = journal.swapId;
        if (auto swapped = swap::apply(game, std::move(journal)); !swapped) {
            return std::unexpected(swapped.error());
        }
        for (const auto& [index, file] : wrong) {
            report.filesRepaired.push_back(file.path);
        }
        report.chunksDownloaded = downloaded->chunks;
        report.bytesDownloaded = downloaded->bytes;
    }
    // The file list is empty because the check loop already set the modes of the right files; this
    // call only makes the missing empty folders and counts them.
    auto restored = restore_empty_dirs(game, manifest, {});
    if (!restored) {
        return std::unexpected(restored.error());
    }
    report.dirsRestored = *restored;
    (void)remove_staging(game);
    // Every file was checked and is right now: what a damaged journal kept aside can go.
    swap::drop_kept_aside(game);
    return report;
}

std::expected<UninstallReport, DownloadError> Engine::uninstall(
    const fs::path& game, const download::JobControl& control,
    download::ProgressTracker& tracker) const {
    if (auto checked = safe_path::check_dir(game); !checked) {
        return std::unexpected(checked.error());
    }
    UninstallReport report;
    struct stat game_st {};
    // With no folder there is nothing to take away, and the blank report is a success, so an
    // uninstall can be repeated.
    if (fsutil::drive_call([&] { return ::lstat(game.c_str(), &game_st); }) != 0) {
        return report;
    }
    if (auto recovered = swap::recover(game); !recovered) {
        return std::unexpected(recovered.error());
    }
    auto game_dir = Dir::open(game);
    if (!game_dir) {
        return std::unexpected(DownloadError::io(game_dir.error()));
    }
    auto installed = state::read(keys_, game, game.filename().string());
    if (installed) {
        report.stateTrusted = true;
    } else if (installed.error().is<DownloadError::NotInstalled>()) {
        // Without a state, a real launcher folder is the only sign of an install. Lacking it, the
        // folder is refused before anything in it is deleted; with it, only the launcher folder
        // goes and the other files are reported as leftovers.
        if (!is_kind(game_dir->stat(launcher_folder), S_IFDIR)) {
            return std::unexpected(installed.error());
        }
    } else if (!installed.error().is<DownloadError::StateUnreadable>() &&
               !installed.error().is<DownloadError::StateOfOtherGame>()) {
        return std::unexpected(installed.error());
    }

    if (report.stateTrusted) {
        const manifest::BuildManifest& manifest = installed->manifest;
        tracker.set_build_id(manifest.buildId);
        tracker.set_phase(download::ProgressPhase::uninstalling, 0, manifest.totalSize.value);
        // Every folder the build made: its empty folders, and the parents of those and of its
        // files.
        std::vector<std::string> folders;
        // For "a/b/c" this adds "a" and "a/b", and "a/b/c" too when `itself` is set. Files pass
        // false, as they are not folders to remove.
        const auto add_with_parents = [&folders](const std::string& rel, bool itself) {
            for (std::size_t slash = rel.find('/'); slash != std::string::npos;
                 slash = rel.find('/', slash + 1)) {
                folders.push_back(rel.substr(0, slash));
            }
            if (itself) {
                folders.push_back(rel);
            }
        };
        for (const auto& rel : manifest.emptyDirs) {
            add_with_parents(rel, true);
        }
        for (const auto& file : manifest.files) {
            // Files deleted before a stop stay gone, but the launcher folder with the state goes
            // only after this loop, so a later uninstall can read the manifest again and pass over
            // what is missing.
            if (auto stopped = control.check(); !stopped) {
                return std::unexpected(stopped.error());
            }
            const Located entry = look(*game_dir, file.path);
            // A folder or link now standing at a manifest path is not what the build put there; it
            // stays.
            if (is_kind(entry.st, S_IFREG)) {
                if (auto removed = entry.parent->unlink(entry.name); !removed) {
                    return std::unexpected(DownloadError::io(removed.error()));
                }
                report.filesRemoved += 1;
            }
            add_with_parents(file.path, false);
            // Counted whether or not the file was there, so missing files do not hold the progress
            // back.
            tracker.add(file.size.value);
        }
        // Deepest first; equal names side by side, so each is tried once.
        std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
            const auto depth_a = std::count(a.begin(), a.end(), '/');
            const auto depth_b = std::count(b.begin(), b.end(), '/');
            return depth_a != depth_b ? depth_a > depth_b : a < b;
        });
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        for (const auto& folder : folders) {
            // Looked up afresh, as an earlier turn may have emptied it: "a/b" is tried before "a".
            // The rmdir refuses a folder that still holds something, such as a player's own files,
            // and that refusal is ignored.
            const Located entry = look(*game_dir, folder);
            if (is_kind(entry.st, S_IFDIR)) {
                (void)entry.parent->rmdir(entry.name);
            }
        }
        tracker.flush();
    }

    if (auto marker = game_dir->stat(launcher_folder); marker && *marker) {
        if (auto removed = game_dir->remove_all(launcher_folder); !removed) {
            return std::unexpected(DownloadError::io(removed.error()));
        }
    }
    collect_leftovers(game, "", report.leftovers);
    std::erase(report.leftovers, std::string(launcher_folder));
    // The list can also be empty because a folder could not be read. The rmdir then fails on what
    // is still inside, and `folderRemoved` stays false.
    if (report.leftovers.empty()) {
        report.folderRemoved = fsutil::drive_call([&] { return ::rmdir(game.c_str()); }) == 0;
    }
    return report;
}

// Adds what is left below `rel` to `out`, depth first: a file as "saves/a.txt", an empty folder as
// "logs/". Folders that cannot be opened or listed are passed over silently, and the list ends at
// `max_leftovers`.
void collect_leftovers(const fs::path& root, const std::string& rel,
                       std::vector<std::string>& out) {
    auto root_dir = Dir::open(root);
    if (!root_dir) {
        return;
    }
    std::optional<Dir> walked;
    if (!rel.empty()) {
        auto dir = root_dir->walk(rel);
        if (!dir) {
            return;
        }
        walked = std::move(*dir);
    }
    const Dir& dir = walked ? *walked : *root_dir;
    auto names = dir.list();
    if (!names) {
        return;
    }
    for (const auto& name : *names) {
        if (out.size() >= max_leftovers) {
            return;
        }
        const std::string shown = safe_path::display(fs::path(name));
        const std::string entry = rel.empty() ? shown : rel + "/" + shown;
        if (is_kind(dir.stat(name), S_IFDIR)) {
            // Goes down with the real name, since the walk has to find it on disk; the display
            // form serves only the report.
            collect_leftovers(root, rel.empty() ? name : rel + "/" + name, out);
        } else {
            out.push_back(entry);
        }
    }
    // An empty root adds nothing, which lets the uninstall see an empty list and remove the game
    // folder.
    if (names->empty() && !rel.empty() && out.size() < max_leftovers) {
        out.push_back(rel + "/");
    }
}

void clean_staging(const fs::path& game, bool uninstall_job) {
    if (uninstall_job || !safe_path::check_dir(game)) {
        return;
    }
    (void)swap::recover(game);
    (void)remove_staging(game);
    // No state means no build was ever committed here, so the launcher folder goes too. The game
    // folder follows only if that leaves it empty, because rmdir fails otherwise.
    if (!state::exists(game)) {
        if (auto dir = Dir::open(game)) {
            (void)dir->remove_all(launcher_folder);
        }
        fsutil::drive_call([&] { return ::rmdir(game.c_str()); });
    }
}

}  // namespace install
