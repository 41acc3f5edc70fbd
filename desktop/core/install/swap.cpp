// The journaled swap of a build into a game folder, and its recovery. All moves go through
// descriptors of the game folder and its `.tovrin` folder; the rollback is in swap_rollback.cpp.
#include "install/swap.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "files/fsutil.h"
#include "install/crash_point.h"
#include "install/safe_path.h"
#include "install/state.h"
#include "json/codec.h"
#include "swap_steps.h"

namespace install::swap {

namespace fs = std::filesystem;

namespace steps {

constexpr std::string_view staged_prefix = "staging/files/";

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_staged_name(std::string_view staged) {
    if (!staged.starts_with(staged_prefix)) {
        return false;
    }
    const std::string_view name = staged.substr(staged_prefix.size());
    if (name.size() < 66 || name[64] != '-') {
        return false;
    }
    const std::string_view digest = name.substr(0, 64);
    const std::string_view number = name.substr(65);
    return std::all_of(digest.begin(), digest.end(), is_lower_hex) && number.size() <= 20 &&
           std::all_of(number.begin(), number.end(), is_digit);
}

bool is_stamp(std::string_view id) {
    return !id.empty() &&
           std::all_of(id.begin(), id.end(), [](char c) { return is_digit(c) || c == '-'; });
}

std::string op_backup(std::size_t i) {
    return fmt::format("o{}", i);
}
std::string remove_backup(std::size_t i) {
    return fmt::format("r{}", i);
}

bool is_refusal(std::error_code ec) {
    return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory ||
           ec == std::errc::cross_device_link;
}

// The folder that holds `rel` (the game folder for a top-level name). None when a folder on
// the way is missing and `create` is off. A link or a non-folder on the way is refused with
// the safe-path texts.
std::expected<std::optional<Dir>, DownloadError> parent_of(const Folders& f, std::string_view rel,
                                                           bool create) {
    const auto [parent, leaf] = split_last(rel);
    auto dir = f.game.walk(parent, create);
    if (dir) {
        return std::optional<Dir>(std::move(*dir));
    }
    if (dir.error() == std::errc::no_such_file_or_directory && !create) {
        return std::optional<Dir>();
    }
    if (!is_refusal(dir.error())) {
        return std::unexpected(DownloadError::io(dir.error()));
    }
    // The lstat walk words the refusal; it creates nothing, so it cannot be led astray.
    auto worded = safe_path::join(f.path, parent);
    if (!worded) {
        return std::unexpected(worded.error());
    }
    // The walk accepts a file as the last folder named (it may be taken away first): then
    // nothing can stand beneath it.
    if (!create && dir.error() == std::errc::not_a_directory) {
        return std::optional<Dir>();
    }
    return std::unexpected(
        safe_path::refusal(parent, create ? "not a real folder" : "crosses a symlink"));
}

// `parent_of` for a run of operations, keeping the folder of the one before: the files of one
// folder follow each other, so a folder is walked once for all of them instead of once per
// file. Null for a missing folder, which only happens without `create`.
class ParentWalk {
  public:
    ParentWalk(const Folders& f, bool create) : f_(f), create_(create) {}

    std::expected<const Dir*, DownloadError> of(std::string_view rel) {
        const auto parent = split_last(rel).first;
        if (!last_ || last_->first != parent) {
            last_.reset();
            auto dir = parent_of(f_, rel, create_);
            if (!dir) {
                return std::unexpected(dir.error());
            }
            last_.emplace(parent, std::move(*dir));
        }
        return last_->second ? &*last_->second : nullptr;
    }

  private:
    const Folders& f_;
    bool create_;
    std::optional<std::pair<std::string_view, std::optional<Dir>>> last_;
};

// Checks every path of the journal with `target_path` before anything is touched. Files of a
// folder already walked need only their own name checked: a folder is walked once however many
// files it holds ("" stands for the game folder itself).
std::expected<void, DownloadError> check_targets(const fs::path& game,
                                                 const install::Journal& journal) {
    std::unordered_set<std::string_view> walked;
    auto check = [&](std::string_view rel) -> std::expected<void, DownloadError> {
        const auto parent = split_last(rel).first;
        if (walked.contains(parent)) {
            return safe_path::check_relative(rel);
        }
        if (auto target = target_path(game, rel); !target) {
            return std::unexpected(target.error());
        }
        walked.insert(parent);
        return {};
    };
    for (const auto& rel : journal.removes) {
        if (auto checked = check(rel); !checked) {
            return checked;
        }
    }
    for (const auto& op : journal.ops) {
        if (auto checked = check(op.path); !checked) {
            return checked;
        }
    }
    return {};
}

// Moves whatever stands at `leaf` in `parent` to `backup`/`name`; false when nothing stands.
std::expected<bool, DownloadError> move_aside(const Folders& f, const Dir& parent,
                                              std::string_view rel, std::string_view leaf,
                                              const Dir& backup, std::string_view name) {
    auto st = parent.stat(leaf);
    if (!st) {
        return std::unexpected(DownloadError::io(st.error()));
    }
    if (!st->has_value()) {
        return false;
    }
    if (S_ISDIR((*st)->st_mode)) {
        return std::unexpected(DownloadError::UnsafePath{
            fmt::format("{} is a folder", safe_path::display(f.path / rel))});
    }
    if (auto moved = parent.rename(leaf, backup, name); !moved) {
        return std::unexpected(DownloadError::io(moved.error()));
    }
    return true;
}

// Removes the emptied parent folders of `rel`, deepest first, stopping at the first failure.
void prune_empty_parents(const Folders& f, std::string_view rel) {
    const auto parent = split_last(rel).first;
    if (parent.empty()) {
        return;
    }
    auto chain = f.game.walk_chain(parent, false);
    std::vector<std::string_view> names;
    for (std::string_view rest = parent; !rest.empty();) {
        const auto slash = rest.find('/');
        names.push_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!chain) {
        return;
    }
    for (std::size_t k = names.size(); k-- > 0;) {
        const Dir& above = k == 0 ? f.game : (*chain)[k - 1];
        if (!above.rmdir(names[k])) {
            return;
        }
    }
}

std::expected<void, DownloadError> drop_backup_in(const Dir& tovrin) {
    if (auto removed = tovrin.remove_all(backup_folder); !removed) {
        return std::unexpected(DownloadError::io(removed.error()));
    }
    crash_point("drop", "backup-deleted");
    if (auto removed = tovrin.unlink(journal_file);
        !removed && removed.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(DownloadError::io(removed.error()));
    }
    static_cast<void>(tovrin.sync());
    return {};
}

std::optional<Dir> open_backup(const Dir& tovrin) {
    auto backup = tovrin.walk(backup_folder, false);
    if (!backup) {
        return std::nullopt;
    }
    return std::move(*backup);
}

bool has(const std::optional<Dir>& dir, std::string_view name) {
    return dir && dir->exists(name);
}

// What a swap that died before its journal was durable leaves: the temporary files of the two
// atomic writes, and an empty backup folder (files enter it only once the journal exists).
void remove_unjournaled_leftovers(const Dir& tovrin) {
    const std::string journal_temp = fsutil::temp_file_name(std::string(journal_file));
    const std::string state_temp = fsutil::temp_file_name(std::string(state::installed_file));
    const auto prefix = [](const std::string& temp) {
        return temp.substr(0, temp.rfind('-') + 1);  // without the process id
    };
    if (auto names = tovrin.list()) {
        for (const auto& name : *names) {
            if (name.starts_with(prefix(journal_temp)) || name.starts_with(prefix(state_temp))) {
                static_cast<void>(tovrin.unlink(name));
            }
        }
    }
    static_cast<void>(tovrin.rmdir(backup_folder));
}

// The stamp of a kept folder's name as (nanoseconds, count), for ordering; a name that is not
// ours sorts first, so it goes first.
std::pair<std::uint64_t, std::uint64_t> kept_order(std::string_view name) {
    name.remove_prefix(kept_prefix.size());
    std::uint64_t nanos = 0;
    std::uint64_t count = 0;
    const auto first = name.find('-');
    const auto last = name.rfind('-');
    if (first == std::string_view::npos || first == last || !is_stamp(name)) {
        return {0, 0};
    }
    const auto number = [](std::string_view text, std::uint64_t& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size();
    };
    if (!number(name.substr(0, first), nanos) || !number(name.substr(last + 1), count)) {
        return {0, 0};
    }
    return {nanos, count};
}

// Keeps the newest kept folders: `kept` (just made, whatever the clock says) and the newest
// others up to `kept_limit` in all. The rest are removed without following a link. Failures are
// left for the next time.
void prune_kept(const Dir& tovrin, std::string_view kept) {
    auto names = tovrin.list();
    if (!names) {
        return;
    }
    std::vector<std::string> others;
    for (auto& name : *names) {
        if (name.starts_with(kept_prefix) && name != kept) {
            others.push_back(std::move(name));
        }
    }
    std::sort(others.begin(), others.end(), [](const std::string& a, const std::string& b) {
        return std::pair(kept_order(a), std::string_view(a)) >
               std::pair(kept_order(b), std::string_view(b));
    });
    for (std::size_t i = kept_limit - 1; i < others.size(); ++i) {
        static_cast<void>(tovrin.remove_all(others[i]));
    }
}

// Sets a damaged journal aside with its backup in a folder of their own, `kept-{stamp}`: the
// backup goes first (it may hold the only copy of old files, and the next swap empties
// `backup`), then the journal that names its files. A kill in between finds the damaged journal
// again, which then gets a kept folder of its own. Kept until a run has verified every file of
// the game; only the newest few stay.
std::expected<void, DownloadError> keep_aside(const Dir& tovrin) {
    const std::string kept = fmt::format("{}{}", kept_prefix, fsutil::unique_stamp());
    auto backup = tovrin.stat(backup_folder);
    if (!backup) {
        return std::unexpected(DownloadError::io(backup.error()));
    }
    // Only a folder is a backup; anything else there is left for the next swap to clear.
    if (backup->has_value() && S_ISDIR((*backup)->st_mode)) {
        if (auto moved = tovrin.rename(backup_folder, tovrin, kept); !moved) {
            return std::unexpected(DownloadError::io(moved.error()));
        }
    }
    auto folder = tovrin.walk(kept, true);
    if (!folder) {
        return std::unexpected(DownloadError::io(folder.error()));
    }
    if (auto moved = tovrin.rename(journal_file, *folder, corrupt_journal_file); !moved) {
        return std::unexpected(DownloadError::io(moved.error()));
    }
    static_cast<void>(folder->sync());
    static_cast<void>(tovrin.sync());
    prune_kept(tovrin, kept);
    return {};
}

std::expected<void, DownloadError> recover_in(const Folders& f) {
    auto bytes = f.tovrin.read(journal_file);
    std::optional<std::string> fault;
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            remove_unjournaled_leftovers(f.tovrin);
            return {};
        }
        if (bytes.error() != std::errc::too_many_symbolic_link_levels &&
            bytes.error() != std::errc::is_a_directory && !fsutil::is_not_regular(bytes.error())) {
            return std::unexpected(DownloadError::io(bytes.error()));
        }
        fault = fmt::format("{} is not a regular file", journal_file);
    }
    std::expected<install::Journal, json::Error> journal;
    if (!fault) {
        journal = json::read<install::Journal>(*bytes);
        fault = journal ? journal_fault(*journal)
                        : std::optional<std::string>(journal.error().message());
    }
    if (fault) {
        if (auto kept = keep_aside(f.tovrin); !kept) {
            return kept;
        }
        return std::unexpected(DownloadError::StateUnreadable{
            fmt::format("the swap journal is damaged ({}); repair the game", *fault)});
    }
    if (state::swap_id(f.tovrin) == journal->swapId) {
        return drop_backup_in(f.tovrin);
    }
    return roll_back(f, *journal);
}

}  // namespace steps

using namespace steps;

RollbackStep decide(bool target_exists, bool staged_exists, bool backup_exists, bool had_old) {
    RollbackStep step;
    // A missing backup of an old file means the old file is already back in place.
    step.move_new_back = target_exists && !staged_exists && !(!backup_exists && had_old);
    step.restore_backup = backup_exists;
    step.prune = !backup_exists && step.move_new_back;
    return step;
}

std::optional<std::string> journal_fault(const install::Journal& journal) {
    if (!is_stamp(journal.swapId)) {
        return fmt::format("swap id {}", journal.swapId);
    }
    for (const auto& op : journal.ops) {
        if (auto checked = safe_path::check_relative(op.path); !checked) {
            return checked.error().message();
        }
        if (!is_staged_name(op.staged)) {
            return fmt::format("staged file {}", op.staged);
        }
    }
    for (const auto& rel : journal.removes) {
        if (auto checked = safe_path::check_relative(rel); !checked) {
            return checked.error().message();
        }
    }
    return std::nullopt;
}

std::expected<fs::path, DownloadError> target_path(const fs::path& game, std::string_view rel) {
    const auto [parent, leaf] = split_last(rel);
    if (parent.empty()) {
        if (auto checked = safe_path::check_relative(rel); !checked) {
            return std::unexpected(checked.error());
        }
        if (auto checked = safe_path::check_dir(game); !checked) {
            return std::unexpected(checked.error());
        }
        return game / rel;
    }
    if (auto checked = safe_path::check_relative(rel); !checked) {
        return std::unexpected(checked.error());
    }
    auto joined = safe_path::join(game, parent);
    if (!joined) {
        return joined;
    }
    return *joined / leaf;
}

std::expected<void, DownloadError> apply(const fs::path& game, install::Journal journal) {
    if (auto checked = check_targets(game, journal); !checked) {
        return checked;
    }
    if (auto fault = journal_fault(journal)) {
        return std::unexpected(DownloadError::UnsafePath{*fault});
    }
    auto opened = open_game(game, true);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const Folders& f = *opened;

    // A swap left behind is finished or undone first: emptying its backup would lose files.
    if (f.tovrin.exists(journal_file)) {
        if (auto recovered = recover_in(f); !recovered) {
            return recovered;
        }
    }

    // A leftover backup would be taken for this swap's: empty it before the journal names it.
    if (auto removed = f.tovrin.remove_all(backup_folder); !removed) {
        return std::unexpected(DownloadError::io(removed.error()));
    }
    auto backup = f.tovrin.walk(backup_folder, true);
    if (!backup) {
        return std::unexpected(DownloadError::io(backup.error()));
    }
    // The rollback reads a missing backup with hadOld set as "the old file is back already",
    // so hadOld must say exactly whether a backup will be made: a folder that the removals
    // empty and prune (a folder replaced by a file) leaves none.
    ParentWalk before(f, false);
    for (auto& op : journal.ops) {
        auto parent = before.of(op.path);
        if (!parent) {
            return std::unexpected(parent.error());
        }
        bool had_old = false;
        if (*parent) {
            auto st = (*parent)->stat(split_last(op.path).second);
            had_old = st && st->has_value() && !S_ISDIR((*st)->st_mode);
        }
        op.hadOld = had_old;
    }
    if (auto written = f.tovrin.write_atomic(journal_file,
                                             json::write(journal, json::Style::pretty), "journal");
        !written) {
        return std::unexpected(DownloadError::io(written.error()));
    }

    auto moves = [&]() -> std::expected<void, DownloadError> {
        for (std::size_t i = 0; i < journal.removes.size(); ++i) {
            const std::string& rel = journal.removes[i];
            auto parent = parent_of(f, rel, false);
            if (!parent) {
                return std::unexpected(parent.error());
            }
            if (!parent->has_value()) {
                continue;
            }
            auto moved =
                move_aside(f, **parent, rel, split_last(rel).second, *backup, remove_backup(i));
            if (!moved) {
                return std::unexpected(moved.error());
            }
            crash_point("remove", "moved-aside");
            prune_empty_parents(f, rel);
            crash_point("remove", "pruned");
        }
        // The folder the staged files come from, opened once for all of them.
        std::optional<std::pair<std::string_view, Dir>> staged_from;
        // The moves below only add files and folders, so a parent walked for one file still
        // stands for the next.
        ParentWalk targets(f, true);
        for (std::size_t i = 0; i < journal.ops.size(); ++i) {
            const install::SwapOp& op = journal.ops[i];
            auto walked = targets.of(op.path);
            if (!walked) {
                return std::unexpected(walked.error());
            }
            const Dir& parent = **walked;  // made when missing
            const auto leaf = split_last(op.path).second;
            auto moved = move_aside(f, parent, op.path, leaf, *backup, op_backup(i));
            if (!moved) {
                return std::unexpected(moved.error());
            }
            crash_point("op", "moved-aside");
            const auto [staged_parent, staged_leaf] = split_last(op.staged);
            if (!staged_from || staged_from->first != staged_parent) {
                auto from = f.tovrin.walk(staged_parent, false);
                if (!from) {
                    if (is_refusal(from.error())) {
                        return std::unexpected(
                            safe_path::refusal(fmt::format("{}/{}", launcher_folder, staged_parent),
                                               "crosses a symlink"));
                    }
                    return std::unexpected(DownloadError::io(from.error()));
                }
                staged_from.emplace(staged_parent, std::move(*from));
            }
            if (auto renamed = staged_from->second.rename(staged_leaf, parent, leaf); !renamed) {
                return std::unexpected(DownloadError::io(renamed.error()));
            }
            crash_point("op", "renamed");
        }
        // Every move must be on disk before installed.json names the new build.
        if (auto synced = f.game.sync_file_system(); !synced) {
            return std::unexpected(DownloadError::io(synced.error()));
        }
        return state::write(f.tovrin, journal.newState);
    }();
    if (!moves) {
        static_cast<void>(recover_in(f));
        return moves;
    }
    static_cast<void>(drop_backup_in(f.tovrin));
    return {};
}

std::expected<void, DownloadError> recover(const fs::path& game) {
    auto opened = open_game(game, false);
    if (!opened) {
        if (opened.error().is<DownloadError::NotInstalled>()) {
            return {};
        }
        return std::unexpected(opened.error());
    }
    return recover_in(*opened);
}

void drop_kept_aside(const fs::path& game) {
    auto opened = open_game(game, false);
    if (!opened) {
        return;
    }
    auto names = opened->tovrin.list();
    if (!names) {
        return;
    }
    for (const auto& name : *names) {
        if (name.starts_with(kept_prefix)) {
            static_cast<void>(opened->tovrin.remove_all(name));
        }
    }
}

std::expected<void, DownloadError> drop_backup(const fs::path& game) {
    auto opened = open_game(game, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return drop_backup_in(opened->tovrin);
}

}  // namespace install::swap

namespace install {

void recover_all(std::span<const std::filesystem::path> libraries) {
    for (const auto& library : libraries) {
        auto dir = Dir::open(library);
        if (!dir) {
            continue;
        }
        auto names = dir->list();
        if (!names) {
            continue;
        }
        for (const auto& name : *names) {
            auto st = dir->stat(name);
            if (!st || !st->has_value() || !S_ISDIR((*st)->st_mode)) {
                continue;
            }
            auto journal =
                dir->stat(fmt::format("{}/{}/{}", name, launcher_folder, swap::journal_file));
            if (journal && journal->has_value()) {
                static_cast<void>(swap::recover(library / name));
            }
        }
    }
}

}  // namespace install
