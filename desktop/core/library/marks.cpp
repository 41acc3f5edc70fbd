// The marks of the library folders and library-marks.json, which records them.
#include "library/marks.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "files/answer_within.h"
#include "files/file_system.h"
#include "files/fsutil.h"
#include "files/path_lock.h"
#include "files/path_text.h"
#include "files/stall_watch.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "library/failures.h"

template struct json::RecordCodec<library_dirs::LibraryMark>;
template struct json::RecordCodec<library_dirs::LibraryMarks>;
template struct json::RecordCodec<library_dirs::MarkFile>;

namespace library_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_marks_bytes = 1 << 20;
constexpr std::uint64_t max_mark_bytes = 64 << 10;

// What the mark says to whoever finds it.
constexpr std::string_view mark_purpose =
    "a library folder of Tovrin Launcher; games installed here are kept in folders named after "
    "them";

fs::path marks_file(const LibraryDirs& dirs) {
    return dirs.libraries_file.parent_path() / marks_file_name;
}

std::string device_text(dev_t device) {
    return fmt::format("{}:{}", major(device), minor(device));
}

// Where a folder stands: its file system (the device slot it is in and its own id, which may
// tell no more than the slot), and the highest folder above it on that file system, where the
// file system is mounted.
struct Place {
    std::string device;
    std::optional<std::string> file_system;
    bool slot_only = true;
    fs::path mount;
};

// The place of the folder, or of its nearest existing ancestor folder when it is missing (the
// drive's own folder is gone with the drive); none when that cannot be told.
std::optional<Place> place_of(const fs::path& folder) {
    fs::path at = folder;
    struct stat st {};
    for (;;) {
        if (fsutil::drive_call([&] { return ::stat(at.c_str(), &st); }) == 0) {
            if (S_ISDIR(st.st_mode)) {
                break;
            }
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
        if (at == at.parent_path()) {
            return std::nullopt;
        }
        at = at.parent_path();
    }
    std::error_code ec = fsutil::refused_call();
    fs::path mount;
    if (const fsutil::CallInFlight in_flight; !in_flight.refused()) {
        mount = fs::canonical(at, ec);
    }
    if (ec) {
        return std::nullopt;
    }
    auto file_system = fsutil::file_system(mount);
    while (mount != mount.parent_path()) {
        struct stat above {};
        if (fsutil::drive_call([&] { return ::stat(mount.parent_path().c_str(), &above); }) != 0 ||
            above.st_dev != st.st_dev) {
            break;
        }
        mount = mount.parent_path();
    }
    const bool slot_only = !file_system || fsutil::names_only_the_slot(*file_system, st.st_dev);
    return Place{device_text(st.st_dev), std::move(file_system), slot_only, std::move(mount)};
}

std::vector<std::string> path_parts(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        if (!part.empty() && part != "/") {
            out.push_back(part.string());
        }
    }
    return out;
}

// `upper` is a folder above `lower`, not `lower` itself.
bool lies_above(const fs::path& upper, const fs::path& lower) {
    const auto up = path_parts(upper);
    const auto low = path_parts(lower);
    return up.size() < low.size() && std::equal(up.begin(), up.end(), low.begin());
}

LibraryMark* find_recorded(LibraryMarks& marks, const std::optional<std::string>& path) {
    auto found = std::ranges::find(
        marks.marks, path, [](const LibraryMark& m) { return std::optional<std::string>(m.path); });
    return found == marks.marks.end() ? nullptr : &*found;
}

// The records; none when the file is there but cannot be read now, so that it is not
// replaced by a shorter list. A damaged file counts as empty and is replaced at the next mark.
std::optional<LibraryMarks> read_marks(const fs::path& file) {
    auto text = fsutil::read_text(file, max_marks_bytes);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory ||
            text.error() == fsutil::FileErrc::invalid_utf8 ||
            text.error() == fsutil::FileErrc::too_large) {
            return LibraryMarks{};
        }
        return std::nullopt;
    }
    auto marks = json::read<LibraryMarks>(*text);
    return marks ? std::move(*marks) : LibraryMarks{};
}

// What stands at the mark's name. Only a regular file is a mark, looked at without being
// followed; one that does not read as a mark with an id is a mark of the version before ids.
struct FoundMark {
    bool present = false;
    std::optional<std::string> id;
};

FoundMark read_mark(const fs::path& folder) {
    const fs::path path = folder / mark_name;
    struct stat st {};
    if (fsutil::drive_call([&] { return ::lstat(path.c_str(), &st); }) != 0 ||
        !S_ISREG(st.st_mode)) {
        return {};
    }
    auto text = fsutil::read_text(path, max_mark_bytes);
    if (!text) {
        return {true, std::nullopt};
    }
    auto file = json::read<MarkFile>(*text);
    if (!file || !file->id || file->id->empty()) {
        return {true, std::nullopt};
    }
    return {true, std::move(file->id)};
}

std::optional<std::string> new_id() {
    std::array<unsigned char, 16> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return std::nullopt;
    }
    std::string id;
    for (const unsigned char byte : bytes) {
        id += fmt::format("{:02x}", byte);
    }
    return id;
}

DownloadError refusal(const base::ErrorRow& row, const fs::path& folder) {
    return DownloadError(DownloadError::Library{base::fill(row.sentence, {folder.string()})});
}

// Runs `work` on the folder within the patience: a folder whose drive or share doesn't answer
// holds up only what acts on it, and only for the bound. Its refusal otherwise.
template <class Work>
std::expected<std::invoke_result_t<Work&>, DownloadError> touch(const LibraryDirs& dirs,
                                                                const fs::path& folder, Work work) {
    auto answered = fsutil::answer_within(dirs.patience, folder, std::move(work));
    if (!answered) {
        return std::unexpected(refusal(failures::not_answering, folder));
    }
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        return {};
    } else {
        return std::move(*answered);
    }
}

// What a claim or an add reads of the folder itself, in one touch.
struct Look {
    fs::path canonical;
    FoundMark found;
    std::optional<Place> place;
    fs::file_type type = fs::file_type::none;
};

std::expected<Look, DownloadError> look_at(const LibraryDirs& dirs, const fs::path& folder) {
    return touch(dirs, folder, [folder] {
        std::error_code ec;
        fs::file_type type = fs::file_type::none;
        if (const fsutil::CallInFlight in_flight; !in_flight.refused()) {
            type = fs::symlink_status(folder, ec).type();
        }
        return Look{fsutil::canonicalize_or_keep(folder), read_mark(folder), place_of(folder),
                    type};
    });
}

// Whether the folder stands on the file system it was recorded on: by the file system's own id
// once one was recorded, by the device slot for records of the versions before.
bool on_recorded_file_system(const LibraryMark& recorded, const std::optional<Place>& now) {
    if (!now) {
        return false;
    }
    return recorded.fileSystem ? now->file_system == recorded.fileSystem
                               : now->device == recorded.device;
}

// Whether the recorded folder may be the folder looked at under another spelling, told by what
// its record holds without touching it: it stands on the file system the record names, or below
// where that file system was mounted (its drive away, or another one in its place). Records of
// the versions before mount points, and a folder whose place can't be told, may be any folder.
bool may_be(const LibraryMark& recorded, const Look& look) {
    if (!recorded.mount || !look.place) {
        return true;
    }
    const fs::path mount(*recorded.mount);
    return on_recorded_file_system(recorded, look.place) ||
           path_parts(look.canonical) == path_parts(mount) || lies_above(mount, look.canonical);
}

// The path the records name the folder by: the path as the list names it first, since a folder
// whose drive is gone cannot be resolved, then its resolved path. Only when neither is recorded
// are recorded folders resolved, each within the patience, and only those that may be this
// folder by their records: a claim of a folder on one drive touches no folder on another.
std::optional<std::string> recorded_path(const LibraryDirs& dirs, const LibraryMarks& marks,
                                         const fs::path& folder, const Look& look) {
    for (const fs::path& wanted : {folder, look.canonical}) {
        for (const auto& mark : marks.marks) {
            if (path_parts(fs::path(mark.path)) == path_parts(wanted)) {
                return mark.path;
            }
        }
    }
    for (const auto& mark : marks.marks) {
        if (!may_be(mark, look)) {
            continue;
        }
        const fs::path recorded(mark.path);
        const auto resolved = fsutil::answer_within(
            dirs.patience, recorded, [recorded] { return fsutil::canonicalize_or_keep(recorded); });
        if (resolved && path_parts(*resolved) == path_parts(look.canonical)) {
            return mark.path;
        }
    }
    return std::nullopt;
}

// Claims, adds and marks of one folder take turns: its mark and its record are written together.
// Other folders never wait for it; it is held no longer than the folder's touches are waited for.
class FolderTurn {
  public:
    explicit FolderTurn(const fs::path& folder)
        : lock_("library folder " + folder.lexically_normal().string()) {}

  private:
    fsutil::PathLock lock_;
};

// Whether a job or an add takes the folder: an add is the user's word that the folder is
// theirs as it stands, unless that would put a bare folder in place of a drive that is away.
enum class Use { claim, add, add_default };

DownloadError away_refusal(const fs::path& folder, Use use) {
    return refusal(use == Use::claim         ? failures::not_there
                   : use == Use::add_default ? failures::drive_away_default
                                             : failures::drive_away,
                   folder);
}

// Whether the folder stands on the file system that holds the launcher's records: no drive put
// in the place of another, since the records are read from it.
bool on_records_disk(const Place& now, const fs::path& records) {
    const auto place = place_of(records.parent_path());
    return place && place->device == now.device && place->file_system == now.file_system;
}

// The id the folder's mark is to carry (none: a new one), or why the folder is refused.
std::expected<std::optional<std::string>, DownloadError> decide(const LibraryMark* recorded,
                                                                const Look& look,
                                                                const fs::path& folder, Use use,
                                                                const fs::path& records) {
    const FoundMark& found = look.found;
    if (recorded == nullptr) {
        return found.id;
    }
    const auto& now = look.place;
    const bool own_file_system = on_recorded_file_system(*recorded, now);
    if (!recorded->id) {
        // Recorded before marks had ids, when any mark passed. The record knows only the device
        // slot: an unmarked folder there may be another drive in it.
        if (found.present || use != Use::claim ||
            (own_file_system && on_records_disk(*now, records))) {
            return found.id;
        }
        return std::unexpected(
            refusal(own_file_system ? failures::other_folder : failures::not_there, folder));
    }
    // Its drive is away when the file system it was recorded on is no longer mounted above it:
    // the folder (or its nearest ancestor) now stands on the file system above that mount point.
    // Even with its id: that is a copy of its mark on the bare folder under the drive.
    const bool away =
        !own_file_system && (!now || !recorded->mount || lies_above(now->mount, *recorded->mount));
    if (away) {
        return std::unexpected(away_refusal(folder, use));
    }
    if (found.id == recorded->id) {
        return recorded->id;
    }
    if (found.id) {
        if (use != Use::claim) {
            return found.id;
        }
        return std::unexpected(refusal(failures::other_folder, folder));
    }
    // Unmarked: on its own file system its mark was deleted by hand. A file system mounted below
    // where the recorded one was is the drive that was away when the folder was first used (its
    // bare folder was marked then); another drive at the recorded mount point is not the folder,
    // unless the user adds it as it stands. A record, or a file system id, that tells only the
    // device slot cannot tell its drive from another one in that slot: there the folder must
    // show its mark, but on the disk of the records.
    if (own_file_system &&
        ((recorded->fileSystem && !now->slot_only) || on_records_disk(*now, records))) {
        return recorded->id;
    }
    if ((recorded->mount && lies_above(*recorded->mount, now->mount)) || use != Use::claim) {
        return std::nullopt;
    }
    return std::unexpected(refusal(failures::other_folder, folder));
}

bool put_mark(const fs::path& folder, const std::string& id) {
    const MarkFile file{std::string(mark_purpose), id};
    return fsutil::write_atomic(folder / mark_name, json::write(file, json::Style::pretty))
        .has_value();
}

// Gives the existing folder the mark with `id` (a new one when none) unless it carries it, and
// records it where it stands. When the record named another id it is rewritten first, so that a
// record that cannot be written (a full data disk) never leaves a mark it contradicts;
// otherwise the mark comes first, so that an unmarked folder is never recorded. The records are
// read again and written under their lock, which is never held while the folder is touched.
void settle(const LibraryDirs& dirs, const fs::path& file, const fs::path& folder,
            const LibraryMark* recorded, const FoundMark& found, std::optional<std::string> id) {
    if (!id && !(id = new_id())) {
        return;
    }
    const std::optional<std::string> recorded_at =
        recorded != nullptr ? std::optional(recorded->path) : std::nullopt;
    const std::optional<std::string> recorded_id =
        recorded != nullptr ? recorded->id : std::nullopt;
    const auto now = touch(dirs, folder, [folder] { return place_of(folder); });
    if (!now) {
        return;
    }
    std::optional<LibraryMark> entry;
    // A folder whose name cannot be written down stays unrecorded: no record contradicts it.
    if (*now) {
        auto path = fsutil::path_text(folder);
        auto mount = fsutil::path_text((*now)->mount);
        if (path && mount) {
            entry = LibraryMark{recorded_at.value_or(std::move(*path)), (*now)->device, id,
                                std::move(*mount), (*now)->file_system};
        }
    }
    auto record = [&] {
        if (!entry) {
            return false;
        }
        fsutil::PathLock lock(file.string());
        auto marks = read_marks(file);
        if (!marks) {
            return false;
        }
        if (LibraryMark* stored = find_recorded(*marks, recorded_at)) {
            if (*stored == *entry) {
                return true;
            }
            *stored = *entry;
        } else {
            marks->marks.push_back(*entry);
        }
        return fsutil::write_atomic(file, json::write(*marks, json::Style::pretty)).has_value();
    };
    auto put = [&] {
        const auto put = touch(dirs, folder, [folder, id = *id] { return put_mark(folder, id); });
        return put && *put;
    };
    const bool unmarked = found.id != id;
    if (recorded_id && recorded_id != id) {
        if (record() && unmarked) {
            (void)put();
        }
        return;
    }
    if (unmarked && !put()) {
        return;
    }
    (void)record();
}

bool is_folder(const fs::path& folder) {
    const fsutil::CallInFlight in_flight;
    std::error_code ec;
    return !in_flight.refused() && fs::is_directory(folder, ec);
}

// The record an add goes by: none for a folder that is not listed, which is added as it stands.
const LibraryMark* record_for_add(const LibraryMark* recorded, Listed listed) {
    return listed == Listed::no ? nullptr : recorded;
}

// Makes the folder with its parents; what it failed with.
std::expected<void, DownloadError> make_folder(const LibraryDirs& dirs, const fs::path& folder) {
    const auto made = touch(dirs, folder, [folder] {
        const fsutil::CallInFlight in_flight;
        if (in_flight.refused()) {
            return fsutil::refused_call();
        }
        std::error_code ec;
        fs::create_directories(folder, ec);
        return ec;
    });
    if (!made) {
        return std::unexpected(made.error());
    }
    if (*made) {
        return std::unexpected(DownloadError::io(*made));
    }
    return {};
}

bool stands_as_folder(const LibraryDirs& dirs, const fs::path& folder) {
    const auto is = touch(dirs, folder, [folder] { return is_folder(folder); });
    return is && *is;
}

Use add_use(Listed listed) {
    return listed == Listed::as_default ? Use::add_default : Use::add;
}

}  // namespace

std::expected<void, DownloadError> claim(const LibraryDirs& dirs, const fs::path& folder,
                                         Missing missing) {
    const fs::path file = marks_file(dirs);
    const FolderTurn turn(folder);
    const auto look = look_at(dirs, folder);
    if (!look) {
        return std::unexpected(look.error());
    }
    // Records that cannot be read say nothing: the folder is taken as it is and left unmarked,
    // since a new mark could contradict them once they read again.
    auto marks = read_marks(file);
    const LibraryMark* recorded = nullptr;
    std::optional<std::string> id;
    if (marks) {
        recorded = find_recorded(*marks, recorded_path(dirs, *marks, folder, *look));
        auto decided = decide(recorded, *look, folder, Use::claim, file);
        if (!decided) {
            return std::unexpected(std::move(decided.error()));
        }
        id = std::move(*decided);
    }
    if (look->type == fs::file_type::not_found) {
        if (missing == Missing::leave) {
            return {};
        }
        if (auto made = make_folder(dirs, folder); !made) {
            return made;
        }
    }
    if (marks && stands_as_folder(dirs, folder)) {
        settle(dirs, file, folder, recorded, look->found, std::move(id));
    }
    return {};
}

std::expected<void, DownloadError> check_add(const LibraryDirs& dirs, const fs::path& folder,
                                             Listed listed) {
    const fs::path file = marks_file(dirs);
    const FolderTurn turn(folder);
    auto marks = read_marks(file);
    // A folder that is not listed is added as it stands.
    if (!marks || listed == Listed::no) {
        return {};
    }
    const auto look = look_at(dirs, folder);
    if (!look) {
        return std::unexpected(look.error());
    }
    const LibraryMark* recorded = find_recorded(*marks, recorded_path(dirs, *marks, folder, *look));
    auto decided = decide(record_for_add(recorded, listed), *look, folder, add_use(listed), file);
    if (!decided) {
        return std::unexpected(std::move(decided.error()));
    }
    return {};
}

void mark(const LibraryDirs& dirs, const fs::path& folder, Listed listed) {
    const fs::path file = marks_file(dirs);
    const FolderTurn turn(folder);
    auto marks = read_marks(file);
    if (!marks) {
        return;
    }
    const auto look = look_at(dirs, folder);
    if (!look) {
        return;
    }
    const LibraryMark* recorded = find_recorded(*marks, recorded_path(dirs, *marks, folder, *look));
    auto decided = decide(record_for_add(recorded, listed), *look, folder, add_use(listed), file);
    if (!decided) {
        return;
    }
    // A listed folder added again may be missing where it is taken as it stands (on another
    // drive at its mount point): it is made, as an add makes any folder that is not there.
    if (make_folder(dirs, folder) && stands_as_folder(dirs, folder)) {
        settle(dirs, file, folder, recorded, look->found, std::move(*decided));
    }
}

LibraryMarks load_marks(const LibraryDirs& dirs) {
    return read_marks(marks_file(dirs)).value_or(LibraryMarks{});
}

}  // namespace library_dirs
