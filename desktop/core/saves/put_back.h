// Private to the saves module: the record that a replace of a save root must be put back. A
// caller that stops waiting for a replace before its new files count tells the player nothing
// was changed; the thread left in the drive may never run again (an exit, a kill), so that
// decision is written in the launcher's data folder, on the local disk, and the recovery before
// the root is next listed honours it, at this start or the next.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "json/json.h"

namespace saves::detail {

struct PutBackRecord {
    // The save root as the sync names it; as text, one that is no UTF-8 with its odd bytes
    // replaced (the record's name tells it apart).
    std::string root;
    // The file system the replace wrote on: the root seen on another one (its share not mounted)
    // is not put back yet. Nothing when it wasn't known.
    std::optional<std::string> fileSystem;
};

// Where the record of `root` is kept below the launcher's play data.
std::filesystem::path put_back_path(const std::filesystem::path& play_dir,
                                    const std::filesystem::path& root);

// Writes, whole or not at all, that the replace of `root` was given up and must be put back;
// what stands in its way and is no record is set aside first.
std::expected<void, std::error_code> write_put_back(const std::filesystem::path& play_dir,
                                                    const PutBackRecord& record);

// The record of `root`, if one stands. One that can't be read is still a put-back, of a file
// system not known: the only harm of honouring it is putting back a replace nobody answered for.
// What stands at its place and is no record (a folder, a link, a file where the folder of
// records belongs, a folder whose records can't be read) is set aside, and there is none.
std::optional<PutBackRecord> read_put_back(const std::filesystem::path& play_dir,
                                           const std::filesystem::path& root);

// Whether a file stands at the place of the record of `root`, looked at only (nothing followed,
// nothing set aside): for a status, which only reads.
bool put_back_recorded(const std::filesystem::path& play_dir, const std::filesystem::path& root);

// The put-back is done: the record goes, for good (the folder is flushed). The folder of records
// is the launcher's own: made to refuse its owner, it gets the owner's access back (here and in
// the reads and writes above), so other roots' records stay; one that takes no removal even so
// (immutable) goes aside whole instead.
std::expected<void, std::error_code> clear_put_back(const std::filesystem::path& play_dir,
                                                    const std::filesystem::path& root);

}  // namespace saves::detail

template <>
inline constexpr auto json::record<saves::detail::PutBackRecord> = json::Record{
    "PutBackRecord", json::required("root", &saves::detail::PutBackRecord::root),
    json::defaulted("fileSystem", &saves::detail::PutBackRecord::fileSystem, json::omit_none)};
