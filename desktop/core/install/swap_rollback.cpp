// The rollback of a journaled swap that did not finish: every moved file goes back where it was,
// and a backup that cannot be put back is kept for the user.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "files/fsutil.h"
#include "install/crash_point.h"
#include "install/safe_path.h"
#include "install/state.h"
#include "install/swap.h"
#include "json/codec.h"
#include "swap_steps.h"

namespace install::swap {

namespace fs = std::filesystem;

namespace steps {
namespace {

// A backup the rollback cannot put back: kept under `.tovrin/orphaned-{swapId}`.
struct Orphan {
    std::string path;  // the game path it belonged to
    std::string name;  // o{i} or r{i}
};

std::expected<void, DownloadError> keep_orphans(const Folders& f, const Dir& backup,
                                                const std::string& swap_id,
                                                const std::vector<Orphan>& orphans) {
    const std::string folder = fmt::format("orphaned-{}", swap_id);
    auto kept = f.tovrin.walk(folder, true);
    if (!kept) {
        return std::unexpected(DownloadError::io(kept.error()));
    }
    std::vector<std::string> texts;
    for (const Orphan& orphan : orphans) {
        if (auto moved = backup.rename(orphan.name, *kept, orphan.name); !moved) {
            return std::unexpected(DownloadError::io(moved.error()));
        }
        texts.push_back(fmt::format("{}: could not be put back; the old file is kept as {}/{}/{}",
                                    orphan.path, launcher_folder, folder, orphan.name));
    }
    static_cast<void>(kept->sync());
    return std::unexpected(DownloadError::UnsafePath{fmt::format("{}", fmt::join(texts, "; "))});
}

}  // namespace

std::expected<void, DownloadError> roll_back(const Folders& f, const install::Journal& journal) {
    std::optional<Dir> backup = open_backup(f.tovrin);
    std::vector<Orphan> orphans;

    for (std::size_t i = journal.ops.size(); i-- > 0;) {
        const install::SwapOp& op = journal.ops[i];
        const std::string b_name = op_backup(i);
        const auto leaf = split_last(op.path).second;
        const auto [staged_parent, staged_leaf] = split_last(op.staged);

        auto target_parent = parent_of(f, op.path, false);
        if (!target_parent) {
            if (has(backup, b_name)) {
                orphans.push_back({op.path, b_name});
            }
            continue;
        }
        const bool t = target_parent->has_value() && (*target_parent)->exists(leaf);
        auto s_dir = f.tovrin.walk(staged_parent, false);
        const bool s = s_dir && s_dir->exists(staged_leaf);
        const bool b = has(backup, b_name);
        const RollbackStep step = decide(t, s, b, op.hadOld);

        if (step.move_new_back) {
            auto to = f.tovrin.walk(staged_parent, true);
            if (!to) {
                return std::unexpected(DownloadError::io(to.error()));
            }
            if (auto moved = (*target_parent)->rename(leaf, *to, staged_leaf); !moved) {
                return std::unexpected(DownloadError::io(moved.error()));
            }
            crash_point("rollback", "op-returned");
        }
        if (step.restore_backup) {
            auto parent = parent_of(f, op.path, true);
            if (!parent) {
                if (parent.error().is<DownloadError::Io>()) {
                    return std::unexpected(parent.error());
                }
                orphans.push_back({op.path, b_name});
                continue;
            }
            if (auto moved = backup->rename(b_name, **parent, leaf); !moved) {
                return std::unexpected(DownloadError::io(moved.error()));
            }
            crash_point("rollback", "op-restored");
        }
        if (step.prune) {
            prune_empty_parents(f, op.path);
            crash_point("rollback", "op-pruned");
        }
    }

    for (std::size_t i = journal.removes.size(); i-- > 0;) {
        const std::string& rel = journal.removes[i];
        const std::string r_name = remove_backup(i);
        if (!has(backup, r_name)) {
            continue;
        }
        auto parent = parent_of(f, rel, true);
        if (!parent) {
            if (parent.error().is<DownloadError::Io>()) {
                return std::unexpected(parent.error());
            }
            orphans.push_back({rel, r_name});
            continue;
        }
        const auto leaf = split_last(rel).second;
        static_cast<void>((*parent)->rmdir(leaf));  // only an empty folder goes
        if (auto moved = backup->rename(r_name, **parent, leaf); !moved) {
            if (moved.error() == std::errc::is_a_directory ||
                moved.error() == std::errc::directory_not_empty) {
                orphans.push_back({rel, r_name});
                continue;
            }
            return std::unexpected(DownloadError::io(moved.error()));
        }
        crash_point("rollback", "remove-restored");
    }

    if (!orphans.empty()) {
        auto kept = keep_orphans(f, *backup, journal.swapId, orphans);
        static_cast<void>(drop_backup_in(f.tovrin));
        return kept;
    }
    return drop_backup_in(f.tovrin);
}

}  // namespace steps

}  // namespace install::swap
