/*
 * Writes library folders and installed games as JSON, but only once fsutil::check_path_text has
 * accepted their paths; the first refused path ends the call with its error and no text.
 */
#include "ipc/results.h"

#include "json/codec.h"
#include "json/record_codec.h"

namespace ipc {

std::expected<std::string, fsutil::PathTextError> library_folders_json(
    const std::vector<LibraryFolder>& folders) {
    // All folders are checked before anything is written, so a caller does not get partial JSON.
    for (const LibraryFolder& folder : folders) {
        if (auto checked = fsutil::check_path_text(folder.path); !checked) {
            return std::unexpected(checked.error());
        }
    }
    return json::write(folders);
}

std::expected<std::string, fsutil::PathTextError> installed_games_json(
    const std::vector<InstalledGame>& games) {
    for (const InstalledGame& game : games) {
        // Points at the two path members to check both without copying them, `library` before
        // `dir`, which decides whose error is returned if both are refused.
        for (const std::string* path : {&game.library, &game.dir}) {
            if (auto checked = fsutil::check_path_text(*path); !checked) {
                return std::unexpected(checked.error());
            }
        }
    }
    return json::write(games);
}

}  // namespace ipc

// The codecs of the library and game answers of results.h, compiled once for all their users.
template struct json::RecordCodec<ipc::LibraryFolder>;
template struct json::RecordCodec<ipc::InstalledGame>;
template struct json::RecordCodec<ipc::RunningGame>;
