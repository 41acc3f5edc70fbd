// What the launcher last saw installed in each library folder, in library-games.json beside
// libraries.json: the games a listing of the folder found, kept up to date by what the jobs
// installed or uninstalled there since and by every look for one game. With it, a command that
// needs to know where a game is installed need not wait for a folder whose drive or share doesn't
// answer when the record says the game isn't there. A folder no listing recorded has no record:
// any game may be there. The record is a hint about folders that don't answer, never the truth
// about one that does, which is looked at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "library/library_dirs.h"

namespace library_dirs {

// The record's name, beside libraries.json.
inline constexpr std::string_view seen_file_name = "library-games.json";

// One folder as a listing last found it: its path as the library list names it and the slugs of
// the games installed there.
struct SeenFolder {
    std::string path;
    std::vector<std::string> games;
    bool operator==(const SeenFolder&) const = default;
};

// The content of library-games.json: the folders recorded, least recently recorded first.
struct SeenGames {
    std::vector<SeenFolder> folders;
    bool operator==(const SeenGames&) const = default;
};

// The records, as the file holds them; none when it does not read.
SeenGames load_seen(const LibraryDirs& dirs);

// The games recorded in `folder` (its path compared component by component), or none when no
// listing of it was recorded.
std::optional<std::vector<std::string>> seen_in(const SeenGames& seen,
                                                const std::filesystem::path& folder);

// Records what listings of these folders found: each folder's games are replaced.
void record_listed(
    const LibraryDirs& dirs,
    const std::vector<std::pair<std::filesystem::path, std::vector<std::string>>>& listed);

// Records that the game is installed in `folder`, or not, where that folder has a record: one look
// tells nothing of the folder's other games.
void record_game(const LibraryDirs& dirs, const std::filesystem::path& folder,
                 std::string_view slug, bool installed);

}  // namespace library_dirs

template <>
inline constexpr auto json::record<library_dirs::SeenFolder> =
    json::Record{"SeenFolder", json::required("path", &library_dirs::SeenFolder::path),
                 json::defaulted("games", &library_dirs::SeenFolder::games)};

template <>
inline constexpr auto json::record<library_dirs::SeenGames> =
    json::Record{"SeenGames", json::defaulted("folders", &library_dirs::SeenGames::folders)};

// Compiled once, in seen_games.cpp.
extern template struct json::RecordCodec<library_dirs::SeenFolder>;
extern template struct json::RecordCodec<library_dirs::SeenGames>;
