// The launcher's mark in each library folder: a job writes only into the folder it was queued
// for. A library folder on a drive of its own is, while the drive is not mounted, a bare
// folder on another disk (or no folder at all): a game installed there would be hidden under
// the drive when it comes back. Each folder the launcher adds or queues a job into gets a small
// file of its own, and library-marks.json beside libraries.json records the folder with the
// file system it was on. A recorded folder whose mark is gone and which now stands on another
// file system is refused; one still on its own file system (the mark or the folder deleted by
// hand) is marked again. Folders no version recorded (older versions, a mark that could not be
// written) are taken as they are.
#pragma once

#include <expected>
#include <filesystem>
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

// One marked folder: the path as the library list names it, and the file system that held it
// when it was last seen with its mark ("major:minor" of its device).
struct LibraryMark {
    std::string path;
    std::string device;
    bool operator==(const LibraryMark&) const = default;
};

// The content of library-marks.json.
struct LibraryMarks {
    std::vector<LibraryMark> marks;
    bool operator==(const LibraryMarks&) const = default;
};

// What `claim` does with a library folder that does not exist.
enum class Missing {
    leave,  // nothing is made (an enqueue, an uninstall)
    make,   // made with its parents, as a first install into the default folder needs
};

// Before a job is queued into `folder` or writes there: refuses a recorded folder that lost
// its mark and stands on another file system than it did, with a sentence that says its drive
// may not be mounted; nothing is made or written there then. Otherwise makes the folder when it
// is missing and `missing` says so, and marks and records it. A mark or record that cannot be
// written is no refusal: the folder is then taken as an unrecorded one is.
std::expected<void, DownloadError> claim(const LibraryDirs& dirs,
                                         const std::filesystem::path& folder, Missing missing);

// Marks and records an existing folder whatever it held: the user added it as a library folder,
// so it is theirs as it stands now. Failures leave it unmarked, as `claim` does.
void mark(const LibraryDirs& dirs, const std::filesystem::path& folder);

// The records, as library-marks.json holds them; none when it does not read.
LibraryMarks load_marks(const LibraryDirs& dirs);

}  // namespace library_dirs

template <>
inline constexpr auto json::record<library_dirs::LibraryMark> =
    json::Record{"LibraryMark", json::required("path", &library_dirs::LibraryMark::path),
                 json::required("device", &library_dirs::LibraryMark::device)};

template <>
inline constexpr auto json::record<library_dirs::LibraryMarks> =
    json::Record{"LibraryMarks", json::defaulted("marks", &library_dirs::LibraryMarks::marks)};

// Compiled once, in marks.cpp.
extern template struct json::RecordCodec<library_dirs::LibraryMark>;
extern template struct json::RecordCodec<library_dirs::LibraryMarks>;
