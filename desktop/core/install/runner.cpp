// The job runner's install and update, and the steps they share with repair.
#include "install/runner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "files/answer_within.h"
#include "files/fsutil.h"
#include "install/apply.h"
#include "install/plan.h"
#include "install/safe_path.h"
#include "install/state.h"
#include "install/swap.h"
#include "json/record_codec.h"

template struct json::RecordCodec<install::InstallReport>;
template struct json::RecordCodec<install::RepairReport>;
template struct json::RecordCodec<install::UninstallReport>;

namespace install {
namespace {

namespace fs = std::filesystem;

std::uint64_t unix_seconds() {
    const std::int64_t secs = core::system_clock()->now_secs();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Whether anything stands at the path; a failure to look other than its absence counts as there.
bool present(const fs::path& path) {
    struct stat st {};
    return fsutil::drive_call([&] { return ::lstat(path.c_str(), &st); }) == 0 || errno != ENOENT;
}

// The folder the path leads to now (links followed), by its file system and inode; none when
// it leads to no folder.
std::optional<std::pair<dev_t, ino_t>> folder_id(const fs::path& path) {
    struct stat st {};
    if (fsutil::drive_call([&] { return ::stat(path.c_str(), &st); }) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

struct RunFolders {
    // The library folder as the run found it at its start; a drive unmounted since leaves
    // another folder (the bare mount point) at the same path.
    std::optional<std::pair<dev_t, ino_t>> library;
    bool had_library = false;
    bool had_game = false;
};

namespace {

bool library_changed(const fs::path& library, const RunFolders& seen) {
    return seen.library && folder_id(library) != seen.library;
}

// The game folder and its `.tovrin/staging`, created where missing; whatever else stands at
// `staging` goes, as at the names inside it. The game folder is made only in the library
// folder the run started in, never in what now stands at its path.
std::expected<void, DownloadError> create_staging(const fs::path& game, RunFolders& seen) {
    if (library_changed(game.parent_path(), seen)) {
        return std::unexpected(
            DownloadError::io(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    std::error_code ec;
    {
        const fsutil::CallInFlight in_flight;
        if (in_flight.refused()) {
            return std::unexpected(DownloadError::io(fsutil::refused_call()));
        }
        fs::create_directory(game, ec);
    }
    if (ec) {
        return std::unexpected(DownloadError::io(ec));
    }
    seen.had_game = true;
    auto opened = open_game(game, true);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (auto staging = open_staging_folder(opened->tovrin, std::string(staging_folder)); !staging) {
        return std::unexpected(DownloadError::io(staging.error()));
    }
    return {};
}

// A `.tovrin` that is not a real folder (a link, a file, a pipe) in a game folder that holds
// nothing else is no install of ours, so an install removes it by name, a link without its
// target, and makes its own. Beside other files it stays, and the refusal naming it stands.
std::expected<void, DownloadError> clear_odd_launcher_folder(const fs::path& game) {
    auto dir = Dir::open(game);
    if (!dir) {
        return {};  // missing, or refused with its name by the checks that follow
    }
    auto st = dir->stat(launcher_folder);
    if (!st) {
        return std::unexpected(DownloadError::io(st.error()));
    }
    if (!st->has_value() || S_ISDIR((*st)->st_mode)) {
        return {};
    }
    auto names = dir->list();
    if (!names) {
        return std::unexpected(DownloadError::io(names.error()));
    }
    if (names->size() != 1) {
        return {};
    }
    if (auto removed = dir->unlink(launcher_folder); !removed) {
        return std::unexpected(DownloadError::io(removed.error()));
    }
    return {};
}

// A library or game folder removed while its job ran fails the call that next meets the gap,
// with a bare "No such file or directory" or, at the swap, with no installed state; this names
// the folder instead. A game folder is said to have gone only when the run had it; a library
// folder also when a call failed for its absence, or when another folder stands at its path.
std::optional<DownloadError> folder_gone(const fs::path& game, const InstallJob& job,
                                         const RunFolders& was, const DownloadError& error) {
    const bool io = error.is<DownloadError::Io>();
    if (!io && !error.is<DownloadError::NotInstalled>()) {
        return std::nullopt;
    }
    const std::string_view doing = job.update ? "updated" : "installed";
    const fs::path library = game.parent_path();
    if ((!present(library) && (was.had_library || io)) || library_changed(library, was)) {
        return DownloadError::Io{fmt::format(
            "the library folder {} was removed, or its drive unmounted, while {} was being {}; "
            "put it back or mount its drive, then try again",
            safe_path::display(library), job.slug, doing)};
    }
    if (!present(game) && was.had_game) {
        return DownloadError::Io{
            job.update
                ? fmt::format("the game folder {} was removed while {} was being updated, so the "
                              "game is no longer installed; install it again",
                              safe_path::display(game), job.slug)
                : fmt::format("the game folder {} was removed while {} was being installed; "
                              "try again to install it anew",
                              safe_path::display(game), job.slug)};
    }
    return std::nullopt;
}

}  // namespace

std::expected<bool, DownloadError> folder_is_empty(const fs::path& game) {
    const fsutil::CallInFlight in_flight;
    if (in_flight.refused()) {
        return std::unexpected(DownloadError::io(fsutil::refused_call()));
    }
    std::error_code ec;
    fs::directory_iterator it(game, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        return true;
    }
    if (ec) {
        return std::unexpected(DownloadError::io(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        fsutil::answered();
        if (it->path().filename() != launcher_folder) {
            return false;
        }
    }
    if (ec) {
        return std::unexpected(DownloadError::io(ec));
    }
    return true;
}

std::expected<std::uint64_t, DownloadError> restore_empty_dirs(
    const fs::path& game, const manifest::BuildManifest& manifest,
    const std::vector<manifest::ManifestFile>& files) {
    std::uint64_t created = 0;
    for (const auto& rel : manifest.emptyDirs) {
        bool was_folder = false;
        if (auto joined = safe_path::join(game, rel)) {
            std::error_code ec;
            const fsutil::CallInFlight in_flight;
            was_folder = !in_flight.refused() && fs::is_directory(*joined, ec);
        }
        if (auto made = safe_path::ensure_dir(game, rel); !made) {
            return std::unexpected(made.error());
        }
        created += was_folder ? 0 : 1;
    }
    for (const auto& file : files) {
        auto joined = safe_path::join(game, file.path);
        if (!joined) {
            continue;
        }
        if (auto mode = safe_path::set_executable(*joined, file.executable); !mode) {
            return std::unexpected(DownloadError::io(mode.error()));
        }
    }
    return created;
}

std::expected<InstallReport, DownloadError> Engine::install_or_update(download::JobEnv& env,
                                                                      const InstallJob& job) const {
    RunFolders seen{folder_id(env.game.parent_path()), present(env.game.parent_path()),
                    present(env.game)};
    auto report = install_steps(env, job, seen);
    if (report) {
        return report;
    }
    if (auto gone = folder_gone(env.game, job, seen, report.error())) {
        return std::unexpected(std::move(*gone));
    }
    return report;
}

std::expected<InstallReport, DownloadError> Engine::install_steps(download::JobEnv& env,
                                                                  const InstallJob& job,
                                                                  RunFolders& seen) const {
    const fs::path& game = env.game;
    env.tracker.set_phase(download::ProgressPhase::preparing, 0, 0);
    if (auto checked = safe_path::check_dir(game); !checked) {
        return std::unexpected(checked.error());
    }
    if (!job.update) {
        if (auto cleared = clear_odd_launcher_folder(game); !cleared) {
            return std::unexpected(cleared.error());
        }
    }
    if (auto recovered = swap::recover(game); !recovered) {
        return std::unexpected(recovered.error());
    }

    std::optional<LoadedState> installed;
    if (auto read = state::read(keys_, game, job.slug)) {
        installed = std::move(*read);
    } else if (read.error().is<DownloadError::NotInstalled>()) {
        if (job.update) {
            return std::unexpected(read.error());
        }
        auto empty = folder_is_empty(game);
        if (!empty) {
            return std::unexpected(empty.error());
        }
        if (!*empty) {
            return std::unexpected(DownloadError::FolderNotEmpty{safe_path::display(game)});
        }
    } else if (!(read.error().is<DownloadError::StateUnreadable>() ||
                 read.error().is<DownloadError::StateOfOtherGame>()) ||
               job.update) {
        return std::unexpected(read.error());
    }

    auto current = env.source->current_build(job.slug, job.platform, job.channel);
    if (!current) {
        return std::unexpected(DownloadError::from(current.error()));
    }
    auto manifest = check_manifest(keys_, *current, job.slug, job.platform);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    env.tracker.set_build_id(manifest->buildId);

    install::InstalledState next;
    next.gameSlug = job.slug;
    next.gameId = manifest->gameId;
    next.buildId = manifest->buildId;
    next.version = manifest->version;
    next.channel = job.channel;
    next.platform = job.platform;
    next.envelope = current->manifest;
    next.installedAt = unix_seconds();
    next.swapId = fsutil::unique_stamp();

    InstallReport report;
    report.buildId = manifest->buildId;
    report.version = manifest->version;

    if (installed && installed->state.buildId == manifest->buildId) {
        if (installed->state.channel != job.channel) {
            next.swapId = installed->state.swapId;
            if (auto written = state::write(game, next); !written) {
                return std::unexpected(written.error());
            }
        }
        report.alreadyCurrent = true;
        report.filesKept = manifest->files.size();
        return report;
    }

    if (auto staged = create_staging(game, seen); !staged) {
        return std::unexpected(staged.error());
    }
    const InstallPlan plan = install::plan(installed ? &installed->manifest : nullptr, *manifest);
    const PathSet kept = confirm_kept(game, plan.keep, installed_sizes(installed));
    const FileList files = files_to_write(*manifest, kept);

    std::vector<std::string> wanted;
    for (const auto& chunk : plan.download) {
        wanted.push_back(chunk.sha256);
    }
    StagingContext context = fetch_context(env, manifest->buildId, std::move(wanted));
    for (const auto& reusable : plan.reuse) {
        context.reuse.emplace(reusable.sha256, std::make_pair(reusable.path, reusable.offset));
    }
    auto downloaded = apply::apply_plan(context, files);
    if (!downloaded) {
        return std::unexpected(downloaded.error());
    }
    if (auto stopped = env.control.check(); !stopped) {
        return std::unexpected(stopped.error());
    }

    install::Journal journal;
    journal.swapId = next.swapId;
    journal.ops = apply::swap_ops(files);
    journal.removes = present_removals(game, plan.remove);
    journal.newState = next;
    report.filesWritten = journal.ops.size();
    report.filesRemoved = journal.removes.size();
    report.filesKept = kept.size();
    report.chunksReused = plan.reuse.size();
    report.chunksDownloaded = downloaded->chunks;
    report.bytesDownloaded = downloaded->bytes;
    if (auto swapped = swap::apply(game, std::move(journal)); !swapped) {
        return std::unexpected(swapped.error());
    }
    // Committed: the game folder holds the new build. Work given up on meanwhile does nothing
    // more, and says what is true of the folder, so that its job's record agrees with it.
    if (fsutil::given_up()) {
        return report;
    }

    std::vector<manifest::ManifestFile> kept_files;
    for (const auto& file : manifest->files) {
        if (kept.contains(file.path)) {
            kept_files.push_back(file);
        }
    }
    if (auto restored = restore_empty_dirs(game, *manifest, kept_files); !restored) {
        return std::unexpected(restored.error());
    }
    (void)remove_staging(game);
    if (kept.empty()) {
        // Every file was written and verified: what a damaged journal kept aside can go.
        swap::drop_kept_aside(game);
    }
    return report;
}

}  // namespace install
