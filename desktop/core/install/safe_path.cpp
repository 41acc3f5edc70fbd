// Path checks inside a game folder, on lstat walks, with the exact refusal texts.
#include "install/safe_path.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "contracts/paths.h"
#include "files/answer_within.h"
#include "files/utf8.h"

namespace install::safe_path {
namespace {

namespace fs = std::filesystem;

// A link is a kind of its own, whatever it points to, so that callers can refuse it without
// following it.
enum class Entry { missing, folder, link, other };

// A missing entry is a normal answer here and not an error, since callers look at paths that are
// yet to be made. Failures other than ENOENT are passed on with their errno.
std::expected<Entry, DownloadError> look(const fs::path& path) {
    struct stat st {};
    // A drive call: a touch of a folder that may not answer counts its silence from its answer.
    const int looked = fsutil::drive_call([&] { return ::lstat(path.c_str(), &st); });
    if (looked != 0) {
        if (errno == ENOENT) {
            return Entry::missing;
        }
        return std::unexpected(DownloadError::io_errno(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return Entry::link;
    }
    return S_ISDIR(st.st_mode) ? Entry::folder : Entry::other;
}

// Splits at each slash, so "a/b" gives "a" and "b", and an empty string gives one empty part. The
// parts are views into rel and must not outlive its text.
std::vector<std::string_view> segments(std::string_view rel) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        // Without a further slash the length is huge, and substr cuts it down to the rest of the
        // text.
        parts.push_back(rel.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

// Creates one folder; one that already exists is fine.
std::expected<void, DownloadError> make_folder(const fs::path& path) {
    // EEXIST is also what mkdir reports for a file or a link of that name, so success does not
    // prove that a folder is there. The callers look again for that reason.
    if (fsutil::drive_call([&] { return ::mkdir(path.c_str(), 0777); }) != 0 && errno != EEXIST) {
        return std::unexpected(DownloadError::io_errno(errno));
    }
    return {};
}

}  // namespace

// For messages only: bytes that are not UTF-8 may be replaced, so the result need not lead back to
// the same path.
std::string display(const fs::path& path) {
    return core::utf8_lossy(path.native());
}

DownloadError refusal(std::string_view rel, std::string_view reason) {
    return DownloadError::UnsafePath{fmt::format("{}: {}", rel, reason)};
}

// Judges the text alone and never touches the disk, so it can run on a manifest before a game
// folder exists.
std::expected<void, DownloadError> check_relative(std::string_view rel) {
    if (auto code = paths::validate_relative_path(rel)) {
        return std::unexpected(refusal(rel, *code));
    }
    // Only the first segment counts and the match is exact: ".tovrin/installed.json" is refused
    // while "bin/.tovrin" and ".Tovrin/x" pass. With no slash the whole text is the first segment.
    if (rel.substr(0, rel.find('/')) == launcher_folder) {
        return std::unexpected(refusal(rel, "reserved for the launcher"));
    }
    return {};
}

// A missing folder passes, because a first install checks its target before making it.
std::expected<void, DownloadError> check_dir(const fs::path& dir) {
    auto entry = look(dir);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    switch (*entry) {
        case Entry::missing:
        case Entry::folder:
            return {};
        case Entry::link:
            return std::unexpected(
                DownloadError::UnsafePath{fmt::format("{} is a symlink", display(dir))});
        case Entry::other:
            return std::unexpected(
                DownloadError::UnsafePath{fmt::format("{} is not a folder", display(dir))});
    }
    return {};
}

// Walks down from the root one segment at a time, so a link is met before anything behind it is
// looked at. Folders above the root are not checked.
std::expected<fs::path, DownloadError> join(const fs::path& root, std::string_view rel) {
    if (auto checked = check_relative(rel); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto checked = check_dir(root); !checked) {
        return std::unexpected(checked.error());
    }
    const auto parts = segments(rel);
    fs::path current = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        current /= parts[i];
        auto entry = look(current);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        // Nothing can exist below a missing entry, so the rest of the path needs no look.
        if (*entry == Entry::missing) {
            break;
        }
        if (*entry == Entry::link) {
            return std::unexpected(refusal(rel, "crosses a symlink"));
        }
        // The last segment may be a file, only those before it must be folders. With "data" a
        // file, "data" passes but "data/file.bin" is refused.
        if (i + 1 < parts.size() && *entry != Entry::folder) {
            return std::unexpected(refusal(rel, "a parent is not a folder"));
        }
    }
    return root / rel;
}

// Makes the folders above the last segment and leaves that one alone: "saves/slot" makes only
// "saves". The root is not created, so with a missing root the first mkdir fails.
std::expected<fs::path, DownloadError> ensure_parents(const fs::path& root, std::string_view rel) {
    auto joined = join(root, rel);
    if (!joined) {
        return joined;
    }
    const auto parts = segments(rel);
    fs::path current = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        current /= parts[i];
        if (auto made = make_folder(current); !made) {
            return std::unexpected(made.error());
        }
        // A second look catches an entry that changed since the join's walk.
        auto entry = look(current);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        if (*entry != Entry::folder) {
            return std::unexpected(refusal(rel, "a parent is not a real folder"));
        }
    }
    return joined;
}

std::expected<fs::path, DownloadError> ensure_dir(const fs::path& root, std::string_view rel) {
    auto joined = ensure_parents(root, rel);
    if (!joined) {
        return joined;
    }
    if (auto made = make_folder(*joined); !made) {
        return std::unexpected(made.error());
    }
    auto entry = look(*joined);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    // Reached when a file already has the name: the join allows it as a last segment and mkdir's
    // EEXIST passes.
    if (*entry != Entry::folder) {
        return std::unexpected(refusal(rel, "not a real folder"));
    }
    return joined;
}

std::expected<void, std::error_code> set_executable(const fs::path& file, bool on) {
    struct stat st {};
    if (fsutil::drive_call([&] { return ::lstat(file.c_str(), &st); }) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // chmod follows links and would change the target, which may lie elsewhere, so a link is left
    // as it is and counts as done.
    if (S_ISLNK(st.st_mode)) {
        return {};
    }
    const mode_t old_mode = st.st_mode & 07777;
    // All three execute bits move together: 0600 turns on to 0711, and 0755 turns off to 0644. The
    // other bits, setuid and sticky included, stay.
    const mode_t new_mode = on ? (old_mode | 0111) : (old_mode & ~mode_t{0111});
    if (new_mode != old_mode &&
        fsutil::drive_call([&] { return ::chmod(file.c_str(), new_mode); }) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

// Stops at the first refusal, in the order files, empty folders, launch program, working folder.
std::expected<void, DownloadError> check_manifest_paths(const manifest::BuildManifest& manifest) {
    for (const auto& file : manifest.files) {
        if (auto checked = check_relative(file.path); !checked) {
            return checked;
        }
    }
    for (const auto& dir : manifest.emptyDirs) {
        if (auto checked = check_relative(dir); !checked) {
            return checked;
        }
    }
    if (auto checked = check_relative(manifest.launch.exe); !checked) {
        return checked;
    }
    // An empty working folder is allowed and has to be skipped, since the path check refuses an
    // empty text.
    if (!manifest.launch.workingDir.empty()) {
        return check_relative(manifest.launch.workingDir);
    }
    return {};
}

}  // namespace install::safe_path
