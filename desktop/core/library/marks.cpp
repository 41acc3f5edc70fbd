// The marks of the library folders and library-marks.json, which records them.
#include "library/marks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "files/fsutil.h"
#include "files/path_lock.h"
#include "files/path_text.h"
#include "json/codec.h"
#include "json/record_codec.h"

template struct json::RecordCodec<library_dirs::LibraryMark>;
template struct json::RecordCodec<library_dirs::LibraryMarks>;

namespace library_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_marks_bytes = 1 << 20;

// What the mark says to whoever finds it; nothing reads it back.
constexpr std::string_view mark_text =
    "{\n  \"purpose\": \"a library folder of Tovrin Launcher; games installed here are kept in "
    "folders named after them\"\n}\n";

fs::path marks_file(const LibraryDirs& dirs) {
    return dirs.libraries_file.parent_path() / marks_file_name;
}

std::string device_text(dev_t device) {
    return fmt::format("{}:{}", major(device), minor(device));
}

// The file system of the folder, or of its nearest existing ancestor when it is missing (the
// drive's own folder is gone with the drive); none when that cannot be told.
std::optional<std::string> device_of(const fs::path& folder) {
    for (fs::path at = folder;; at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            return device_text(st.st_dev);
        }
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path()) {
            return std::nullopt;
        }
    }
}

// The mark is a regular file of its own name; anything else there (a pipe, a folder, a link)
// is no mark, and is looked at without being opened or followed.
bool has_mark(const fs::path& folder) {
    struct stat st {};
    return ::lstat((folder / mark_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// Writes the mark into the existing folder unless it is there, then records the folder with
// its file system. A step that fails leaves the rest undone: an unmarked folder is never
// recorded, so it is never refused.
void put_mark(std::optional<LibraryMarks>& marks, const fs::path& file, const fs::path& folder,
              bool marked) {
    if (!marked && !fsutil::write_atomic(folder / mark_name, mark_text)) {
        return;
    }
    struct stat st {};
    if (!marks || ::stat(folder.c_str(), &st) != 0) {
        return;
    }
    auto text = fsutil::path_text(folder);
    if (!text) {
        return;
    }
    const std::string device = device_text(st.st_dev);
    if (LibraryMark* found = recorded_mark(*marks, folder)) {
        if (found->device == device) {
            return;
        }
        found->device = device;
    } else {
        marks->marks.push_back(LibraryMark{std::move(*text), device});
    }
    (void)fsutil::write_atomic(file, json::write(*marks, json::Style::pretty));
}

bool is_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

}  // namespace

std::expected<void, DownloadError> claim(const LibraryDirs& dirs, const fs::path& folder,
                                         Missing missing) {
    const fs::path file = marks_file(dirs);
    fsutil::PathLock lock(file.string());
    auto marks = read_marks(file);
    const bool marked = has_mark(folder);
    if (!marked && marks) {
        if (const LibraryMark* recorded = recorded_mark(*marks, folder);
            recorded != nullptr && device_of(folder) != recorded->device) {
            return std::unexpected(DownloadError(DownloadError::Library{fmt::format(
                "The library folder {} isn't there as it was when the launcher set it up; if "
                "it's on a drive that's not mounted, mount it and try again. To use the folder "
                "as it is now, add it again as a library folder.",
                folder.string())}));
        }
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
    if (is_folder(folder)) {
        put_mark(marks, file, folder, marked);
    }
    return {};
}

void mark(const LibraryDirs& dirs, const fs::path& folder) {
    const fs::path file = marks_file(dirs);
    fsutil::PathLock lock(file.string());
    auto marks = read_marks(file);
    if (is_folder(folder)) {
        put_mark(marks, file, folder, has_mark(folder));
    }
}

LibraryMarks load_marks(const LibraryDirs& dirs) {
    return read_marks(marks_file(dirs)).value_or(LibraryMarks{});
}

}  // namespace library_dirs
