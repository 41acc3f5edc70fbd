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

#include <fmt/format.h>

#include "files/file_system.h"
#include "files/fsutil.h"
#include "files/path_lock.h"
#include "files/path_text.h"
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
        if (::stat(at.c_str(), &st) == 0) {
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
    std::error_code ec;
    fs::path mount = fs::canonical(at, ec);
    if (ec) {
        return std::nullopt;
    }
    auto file_system = fsutil::file_system(mount);
    while (mount != mount.parent_path()) {
        struct stat above {};
        if (::stat(mount.parent_path().c_str(), &above) != 0 || above.st_dev != st.st_dev) {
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

// By the path as the list names it first: a folder whose drive is gone cannot be resolved.
bool names_folder(const LibraryMark& mark, const fs::path& folder) {
    const fs::path recorded(mark.path);
    return path_parts(recorded) == path_parts(folder) ||
           path_parts(fsutil::canonicalize_or_keep(recorded)) ==
               path_parts(fsutil::canonicalize_or_keep(folder));
}

LibraryMark* recorded_mark(LibraryMarks& marks, const fs::path& folder) {
    auto found = std::ranges::find_if(
        marks.marks, [&](const LibraryMark& m) { return names_folder(m, folder); });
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
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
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

// Whether a job or an add takes the folder: an add is the user's word that the folder is
// theirs as it stands, unless that would put a bare folder in place of a drive that is away.
enum class Use { claim, add, add_default };

// Whether the folder stands on the file system it was recorded on: by the file system's own id
// once one was recorded, by the device slot for records of the versions before.
bool on_recorded_file_system(const LibraryMark& recorded, const std::optional<Place>& now) {
    if (!now) {
        return false;
    }
    return recorded.fileSystem ? now->file_system == recorded.fileSystem
                               : now->device == recorded.device;
}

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
                                                                const FoundMark& found,
                                                                const fs::path& folder, Use use,
                                                                const fs::path& records) {
    if (recorded == nullptr) {
        return found.id;
    }
    const auto now = place_of(folder);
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
// otherwise the mark comes first, so that an unmarked folder is never recorded.
void settle(LibraryMarks& marks, const fs::path& file, const fs::path& folder,
            const FoundMark& found, std::optional<std::string> id) {
    if (!id && !(id = new_id())) {
        return;
    }
    LibraryMark* recorded = recorded_mark(marks, folder);
    std::optional<LibraryMark> entry;
    // A folder whose name cannot be written down stays unrecorded: no record contradicts it.
    if (const auto now = place_of(folder)) {
        auto path = fsutil::path_text(folder);
        auto mount = fsutil::path_text(now->mount);
        if (path && mount) {
            entry = LibraryMark{recorded != nullptr ? recorded->path : std::move(*path),
                                now->device, id, std::move(*mount), now->file_system};
        }
    }
    auto record = [&] {
        if (!entry) {
            return false;
        }
        if (recorded != nullptr) {
            if (*recorded == *entry) {
                return true;
            }
            *recorded = *entry;
        } else {
            marks.marks.push_back(*entry);
        }
        return fsutil::write_atomic(file, json::write(marks, json::Style::pretty)).has_value();
    };
    const bool unmarked = found.id != id;
    if (recorded != nullptr && recorded->id && recorded->id != id) {
        if (record() && unmarked) {
            (void)put_mark(folder, *id);
        }
        return;
    }
    if (unmarked && !put_mark(folder, *id)) {
        return;
    }
    (void)record();
}

bool is_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

// The record an add goes by: none for a folder that is not listed, which is added as it stands.
const LibraryMark* record_for_add(LibraryMarks& marks, const fs::path& folder, Listed listed) {
    return listed == Listed::no ? nullptr : recorded_mark(marks, folder);
}

Use add_use(Listed listed) {
    return listed == Listed::as_default ? Use::add_default : Use::add;
}

}  // namespace

std::expected<void, DownloadError> claim(const LibraryDirs& dirs, const fs::path& folder,
                                         Missing missing) {
    const fs::path file = marks_file(dirs);
    fsutil::PathLock lock(file.string());
    // Records that cannot be read say nothing: the folder is taken as it is and left unmarked,
    // since a new mark could contradict them once they read again.
    auto marks = read_marks(file);
    const FoundMark found = read_mark(folder);
    std::optional<std::string> id;
    if (marks) {
        auto decided = decide(recorded_mark(*marks, folder), found, folder, Use::claim, file);
        if (!decided) {
            return std::unexpected(std::move(decided.error()));
        }
        id = std::move(*decided);
    }
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) {
        if (missing == Missing::leave) {
            return {};
        }
        fs::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(DownloadError::io(ec));
        }
    }
    if (marks && is_folder(folder)) {
        settle(*marks, file, folder, found, std::move(id));
    }
    return {};
}

std::expected<void, DownloadError> check_add(const LibraryDirs& dirs, const fs::path& folder,
                                             Listed listed) {
    const fs::path file = marks_file(dirs);
    fsutil::PathLock lock(file.string());
    auto marks = read_marks(file);
    if (!marks) {
        return {};
    }
    auto decided = decide(record_for_add(*marks, folder, listed), read_mark(folder), folder,
                          add_use(listed), file);
    if (!decided) {
        return std::unexpected(std::move(decided.error()));
    }
    return {};
}

void mark(const LibraryDirs& dirs, const fs::path& folder, Listed listed) {
    const fs::path file = marks_file(dirs);
    fsutil::PathLock lock(file.string());
    auto marks = read_marks(file);
    if (!marks) {
        return;
    }
    const FoundMark found = read_mark(folder);
    auto decided =
        decide(record_for_add(*marks, folder, listed), found, folder, add_use(listed), file);
    if (!decided) {
        return;
    }
    // A listed folder added again may be missing where it is taken as it stands (on another
    // drive at its mount point): it is made, as an add makes any folder that is not there.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && is_folder(folder)) {
        settle(*marks, file, folder, found, std::move(*decided));
    }
}

LibraryMarks load_marks(const LibraryDirs& dirs) {
    return read_marks(marks_file(dirs)).value_or(LibraryMarks{});
}

}  // namespace library_dirs
