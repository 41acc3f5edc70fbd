// library-games.json: read, and changed by read–change–write under the file's lock.
#include "library/seen_games.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "files/fsutil.h"
#include "files/path_lock.h"
#include "files/path_text.h"
#include "json/codec.h"
#include "json/record_codec.h"

template struct json::RecordCodec<library_dirs::SeenFolder>;
template struct json::RecordCodec<library_dirs::SeenGames>;

namespace library_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_seen_bytes = 4 << 20;
// Folders come and go; past this many the least recently recorded are dropped.
constexpr std::size_t max_seen_folders = 256;

fs::path seen_file(const LibraryDirs& dirs) {
    return dirs.libraries_file.parent_path() / seen_file_name;
}

// The records as the file holds them, and whether something stands at its name that can't be
// read as it (a folder, a file past its limit, a read that failed): such a thing holds no record.
struct ReadSeen {
    SeenGames seen;
    bool unreadable = false;
};

ReadSeen read_seen(const fs::path& file) {
    auto text = fsutil::read_text(file, max_seen_bytes);
    if (!text) {
        return {SeenGames{}, text.error() != std::errc::no_such_file_or_directory};
    }
    auto read = json::read<SeenGames>(*text);
    // A file that does not read is replaced by the next record: it held hints only.
    return {read ? std::move(*read) : SeenGames{}, false};
}

std::vector<SeenFolder>::iterator find_folder(SeenGames& seen, const fs::path& folder) {
    return std::ranges::find_if(
        seen.folders, [&](const SeenFolder& entry) { return same_path(entry.path, folder); });
}

// Changes the records with `change` (which says whether it changed anything) and writes them;
// nothing is written when nothing changed. Records that cannot be
// written (a full disk) are dropped whole rather than left telling what no longer holds: without
// them every folder that doesn't answer may hold any game, so none gets a second copy.
template <class Change>
void change_seen(const LibraryDirs& dirs, Change change) {
    const fs::path file = seen_file(dirs);
    fsutil::PathLock lock(file.string());
    auto [seen, unreadable] = read_seen(file);
    if (!change(seen)) {
        return;
    }
    if (seen.folders.size() > max_seen_folders) {
        seen.folders.erase(seen.folders.begin(),
                           seen.folders.end() - static_cast<std::ptrdiff_t>(max_seen_folders));
    }
    // Whatever can't be read there would hold no record for good, and every folder that doesn't
    // answer would then be waited for: it goes aside for the new record.
    if (unreadable) {
        fsutil::take_aside(file);
    }
    if (!fsutil::write_atomic(file, json::write(seen, json::Style::pretty))) {
        std::error_code ignored;  // an unlink needs no room; one that fails leaves the old file
        fs::remove(file, ignored);
    }
}

}  // namespace

SeenGames load_seen(const LibraryDirs& dirs) {
    return read_seen(seen_file(dirs)).seen;
}

std::optional<std::vector<std::string>> seen_in(const SeenGames& seen, const fs::path& folder) {
    const auto found = std::ranges::find_if(
        seen.folders, [&](const SeenFolder& entry) { return same_path(entry.path, folder); });
    if (found == seen.folders.end()) {
        return std::nullopt;
    }
    return found->games;
}

void record_listed(const LibraryDirs& dirs,
                   const std::vector<std::pair<fs::path, std::vector<std::string>>>& listed) {
    if (listed.empty()) {
        return;
    }
    change_seen(dirs, [&](SeenGames& seen) {
        bool changed = false;
        for (const auto& [folder, games] : listed) {
            auto text = fsutil::path_text(folder);
            if (!text) {
                continue;
            }
            std::vector<std::string> sorted = games;
            std::ranges::sort(sorted);
            const auto found = find_folder(seen, folder);
            if (found != seen.folders.end()) {
                // Unchanged: kept where it is rather than rewriting the file for its place.
                if (found->games == sorted) {
                    continue;
                }
                seen.folders.erase(found);
            }
            // The most recently changed last, so that the oldest go first.
            seen.folders.push_back(SeenFolder{std::move(*text), std::move(sorted)});
            changed = true;
        }
        return changed;
    });
}

void record_game(const LibraryDirs& dirs, const fs::path& folder, std::string_view slug,
                 bool installed) {
    change_seen(dirs, [&](SeenGames& seen) {
        const auto found = find_folder(seen, folder);
        if (found == seen.folders.end()) {
            return false;
        }
        auto& games = found->games;
        const auto at = std::ranges::lower_bound(games, slug);
        const bool there = at != games.end() && *at == slug;
        if (there == installed) {
            return false;
        }
        if (installed) {
            games.insert(at, std::string(slug));
        } else {
            games.erase(at);
        }
        return true;
    });
}

}  // namespace library_dirs
