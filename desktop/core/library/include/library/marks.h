// The launcher's mark in each library folder: a job writes only into the folder it was queued
// for. A library folder on a drive of its own is, while the drive is not mounted, a bare
// folder on another disk (or no folder at all): a game installed there would be hidden under
// the drive when it comes back. Each folder the launcher adds or queues a job into gets a small
// file of its own that carries an id, and library-marks.json beside libraries.json records the
// folder with that id, the file system it was on and the folder where that file system was
// mounted. At every claim a mark with the recorded id is the folder, unless it stands on a file
// system mounted above the recorded mount point (a copy on the bare folder under the drive); a
// folder without it is refused while its recorded file system is not mounted above it (its
// drive is away), a mark with another id is another folder, and so is another drive at the
// recorded mount point. Folders no version recorded (older versions, a mark
// that could not be written) are taken as they are, and so is a folder the user adds that was
// not in the library list.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/error.h"
#include "json/record.h"
#include "library/library_dirs.h"

namespace library_dirs {

// The mark's name inside a library folder.
inline constexpr std::string_view mark_name = ".tovrin-library";
// The record's name, beside libraries.json.
inline constexpr std::string_view marks_file_name = "library-marks.json";

// One marked folder: the path as the library list names it, the file system that held it when
// it was last seen with its mark (the device slot it was in, "major:minor", and its id as
// `fsutil::file_system` names it, which another drive in the same slot does not share unless
// the id tells only the slot, `fsutil::names_only_the_slot`), the id its mark carries and the
// folder where that file system was mounted. Records of the version before ids have no id and
// no mount point, and those of the versions before file system ids no file system id: they are
// judged by the device slot until the folder is next taken, and an unmarked folder in that slot
// is not taken for it (another drive may be in the slot).
struct LibraryMark {
    std::string path;
    std::string device;
    std::optional<std::string> id;
    std::optional<std::string> mount;
    std::optional<std::string> fileSystem;
    bool operator==(const LibraryMark&) const = default;
};

// The content of library-marks.json.
struct LibraryMarks {
    std::vector<LibraryMark> marks;
    bool operator==(const LibraryMarks&) const = default;
};

// The content of a mark. Marks of the version before ids carry no id; they are given one the
// next time their folder is taken.
struct MarkFile {
    std::string purpose;
    std::optional<std::string> id;
    bool operator==(const MarkFile&) const = default;
};

// What `claim` does with a library folder that does not exist.
enum class Missing {
    leave,  // nothing is made (an enqueue, an uninstall)
    make,   // made with its parents, as a first install into the default folder needs
};

// Before a job is queued into `folder` or writes there: refuses a recorded folder that does not
// carry its recorded id while its drive is away, or that carries another folder's id, with a
// sentence that says so; nothing is made or written there then. Otherwise makes the folder when
// it is missing and `missing` says so, and marks and records it. A mark or record that cannot be
// written is no refusal.
std::expected<void, DownloadError> claim(const LibraryDirs& dirs,
                                         const std::filesystem::path& folder, Missing missing);

// What the folder an add names was in the library list before: adding a listed folder again
// keeps the drive its record knows, while a folder that is not listed (taken out of the list, or
// no longer the default) is added as it stands.
enum class Listed {
    no,
    extra,
    as_default,
};

// Before `folder` is added as a library folder, and before anything is made for it: refuses a
// listed folder whose drive is away, since adding it then would make the bare folder under the
// drive the library.
std::expected<void, DownloadError> check_add(const LibraryDirs& dirs,
                                             const std::filesystem::path& folder, Listed listed);

// Once the user added `folder`: marks and records it as it stands now, made when it is missing. A
// mark with another id is taken as this folder's; a listed folder whose drive is away is left as
// it is. Failures leave it unmarked, as `claim` does.
void mark(const LibraryDirs& dirs, const std::filesystem::path& folder, Listed listed);

// The records, as library-marks.json holds them; none when it does not read.
LibraryMarks load_marks(const LibraryDirs& dirs);

}  // namespace library_dirs

template <>
inline constexpr auto json::record<library_dirs::LibraryMark> = json::Record{
    "LibraryMark",
    json::required("path", &library_dirs::LibraryMark::path),
    json::required("device", &library_dirs::LibraryMark::device),
    json::optional("id", &library_dirs::LibraryMark::id),
    json::optional("mount", &library_dirs::LibraryMark::mount),
    json::defaulted("fileSystem", &library_dirs::LibraryMark::fileSystem, json::omit_none)};

template <>
inline constexpr auto json::record<library_dirs::LibraryMarks> =
    json::Record{"LibraryMarks", json::defaulted("marks", &library_dirs::LibraryMarks::marks)};

template <>
inline constexpr auto json::record<library_dirs::MarkFile> =
    json::Record{"MarkFile", json::defaulted("purpose", &library_dirs::MarkFile::purpose),
                 json::optional("id", &library_dirs::MarkFile::id)};

// Compiled once, in marks.cpp.
extern template struct json::RecordCodec<library_dirs::LibraryMark>;
extern template struct json::RecordCodec<library_dirs::LibraryMarks>;
extern template struct json::RecordCodec<library_dirs::MarkFile>;
