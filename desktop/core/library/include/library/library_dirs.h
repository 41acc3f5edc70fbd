// The library folders where games are installed: the default folder from the settings first,
// then the extra folders the user added, stored in libraries.json; adding and removing them
// safely, and what each holds. A folder as the list shows it is `LibraryFolder`, written to the
// page as it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/envelope.h"
#include "fetch/error.h"
#include "files/answer_within.h"
#include "install/state.h"
#include "json/path.h"
#include "json/record.h"

namespace library_dirs {

using download::DownloadError;

// The installed games read so far, by game folder. An entry is answered again while the
// folder's installed.json keeps its identity (device, inode, size, modification and change
// times), so a listing re-reads and re-verifies only the states that changed: a signed
// manifest of 100,000 files takes most of a second to verify. Every state is written by atomic
// replacement, so a changed file always has a new identity. One cache serves one set of
// trusted keys. Safe to share between threads.
class InstalledCache {
  public:
    // The game in `library`/`entry`, as install::state::read_game_folder reads it.
    std::optional<install::InstalledGame> read(const contracts::TrustedKeys& keys,
                                               const std::filesystem::path& library,
                                               std::string_view entry);

  private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        Identity identity;
        std::optional<install::InstalledGame> game;  // none: the state did not verify
    };
    // Folders come and go; past this many entries the cache starts again.
    static constexpr std::size_t max_entries = 4096;

    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// What every operation starts from; built afresh from the current settings for each one.
struct LibraryDirs {
    std::filesystem::path libraries_file;  // .../downloads/libraries.json
    std::optional<std::filesystem::path> default_folder;
    contracts::TrustedKeys keys;  // for reading the installed games' manifests
    // When set, installed states are read through it; else each is read and verified anew.
    std::shared_ptr<InstalledCache> cache;
    // How long a library folder is waited for (its path resolved, its space, its games, its
    // mark): one whose drive or share doesn't answer holds nothing else back.
    fsutil::Patience patience;
};

// The content of libraries.json.
struct LibrariesFile {
    std::vector<std::string> extra;  // canonical paths, in the order they were added
    bool operator==(const LibrariesFile&) const = default;
};

struct LibraryFolder {
    std::filesystem::path path;  // as it stands in the list
    bool isDefault = false;
    std::optional<std::uint64_t> availableBytes;  // none when unknown
    std::optional<std::uint64_t> totalBytes;
    std::uint64_t games = 0;
    // Set when its drive or share didn't answer: space and games are then unknown.
    std::optional<bool> notAnswering;
    bool operator==(const LibraryFolder&) const = default;
};

// Whether two paths spell the same folder, component by component ("/a//b/" is "/a/b", "a/b" is
// not "/a/b"); nothing on disk is looked at.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The path as `same_path` compares it, in one text: two paths are the same folder exactly when
// their texts are equal ("/a/b" for "/a//b/").
std::string path_key(const std::filesystem::path& path);

// The extra folders of the file; empty when it does not read.
std::vector<std::filesystem::path> load(const LibraryDirs& dirs);
std::expected<void, DownloadError> save(const LibraryDirs& dirs,
                                        const std::vector<std::filesystem::path>& extra);
// The library folder list as configured, without looking at any folder: the default folder
// first, then the extra ones, each spelling once (two spellings of one folder both stay).
std::vector<std::filesystem::path> configured(const LibraryDirs& dirs);
// The default folder first, then the extra ones, each folder once. Each is resolved to tell the
// same folder under two spellings, within a glance: a folder that doesn't answer counts as
// spelled.
std::vector<std::filesystem::path> resolve_all(const LibraryDirs& dirs);

// Adds an absolute folder (created when missing) that is neither inside nor around another
// library; the folder as stored, or the listed folder it already is. Either is marked as a
// library folder as it stands now (library/marks.h), except that a listed folder whose drive is
// not mounted, however the path spells it, is refused before anything is made.
std::expected<std::filesystem::path, DownloadError> add(const LibraryDirs& dirs,
                                                        const std::string& path);
// Removes an extra folder from the list; the folder itself and its mark's record are never
// touched. `in_use` tells whether an open download job works in a folder (the queue's
// `library_in_use`).
std::expected<void, DownloadError> remove(
    const LibraryDirs& dirs, const std::string& path,
    const std::function<bool(const std::filesystem::path&)>& in_use);

std::optional<std::filesystem::path> find(const LibraryDirs& dirs, const std::string& path);
// Each folder of the list with its space and games, looked at within a glance: a folder that
// doesn't answer is listed as not answering, with the games last recorded there. What the folders
// that answered hold is recorded (library/seen_games.h), as by `installed_games`.
std::vector<LibraryFolder> listing(const LibraryDirs& dirs);
std::vector<install::InstalledGame> installed_games_in(const contracts::TrustedKeys& keys,
                                                       const std::filesystem::path& folder);
// The same through the store's cache, when it has one.
std::vector<install::InstalledGame> installed_games_in(const LibraryDirs& dirs,
                                                       const std::filesystem::path& folder);
std::vector<install::InstalledGame> installed_games(const LibraryDirs& dirs);
// The game of that slug as `installed_games` lists it, from the first folder that holds it;
// only that game's folder is read in each library folder.
std::optional<install::InstalledGame> find_installed(const LibraryDirs& dirs,
                                                     std::string_view slug);
// The same, told without waiting for a folder whose drive or share doesn't answer when the
// launcher's records (library/seen_games.h) say the game isn't there: such a folder is passed
// over untouched. The other folders are looked at, all at once, within the patience, and the
// first in the list's order that holds the game answers; a folder before it that may hold the
// game and doesn't answer is the not-answering refusal naming it, so a game whose folder is
// silent is never taken for one that is not installed. None: installed nowhere.
std::expected<std::optional<install::InstalledGame>, DownloadError> locate(const LibraryDirs& dirs,
                                                                           std::string_view slug);

}  // namespace library_dirs

template <>
inline constexpr auto json::record<library_dirs::LibrariesFile> =
    json::Record{"LibrariesFile", json::defaulted("extra", &library_dirs::LibrariesFile::extra)};

template <>
inline constexpr auto json::record<library_dirs::LibraryFolder> = json::Record{
    "LibraryFolder",
    json::required("path", &library_dirs::LibraryFolder::path),
    json::required("isDefault", &library_dirs::LibraryFolder::isDefault),
    json::optional("availableBytes", &library_dirs::LibraryFolder::availableBytes),
    json::optional("totalBytes", &library_dirs::LibraryFolder::totalBytes),
    json::required("games", &library_dirs::LibraryFolder::games),
    json::optional("notAnswering", &library_dirs::LibraryFolder::notAnswering, json::omit_none)};

// Compiled once, in library_dirs.cpp.
extern template struct json::RecordCodec<library_dirs::LibrariesFile>;
extern template struct json::RecordCodec<library_dirs::LibraryFolder>;
