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
// what stands in its way and is no record is set aside first, and a folder of records that
// refuses this user is made its own first (see `clear_put_back`).
std::expected<void, std::error_code> write_put_back(const std::filesystem::path& play_dir,
                                                    const PutBackRecord& record);

// What stands at the place of the record of a root.
enum class Found {
    nothing,       // no record (nor a folder of records)
    record,        // this root's; one that can't be read names no file system: the only harm of
                   // honouring it is putting back a replace nobody answered for
    another_root,  // a record of another root under the same name: it doesn't apply
    not_a_record,  // a folder, link or other at its name, a file where the folder of records
                   // belongs, or a folder whose records can't be read
};
struct PutBackFound {
    Found found = Found::nothing;
    PutBackRecord record;  // with `Found::record`
};

// Whether what stands there may be set aside, given its owner's access back or carried first
// (the work that acts on records), or is only looked at (a status, which moves nothing).
enum class Repair : bool { no, yes };

// What stands at the place of the record of `root`, nothing followed. With `Repair::yes`, what
// is no record is repaired (the folder's access, see `clear_put_back`) or set aside first, and
// looked at again.
PutBackFound find_put_back(const std::filesystem::path& play_dir, const std::filesystem::path& root,
                           Repair repair);

// The put-back is done: the record goes, for good (the folder is flushed). The folder of records
// is the launcher's own: used as it stands when it allows what is asked (whoever owns it), and
// given the owner's access back when it refuses its owner, here and in the reads and writes
// above, so other roots' records stay. One that still refuses this user (another owner's: a data
// folder written under sudo) is replaced by a folder of this user's with a copy of every record
// found there, in one exchange, the old one set aside whole. A record that still takes no removal
// (itself immutable, in an immutable or append-only folder, another user's in a sticky folder, a
// failing disk) is an error, with every record kept.
std::expected<void, std::error_code> clear_put_back(const std::filesystem::path& play_dir,
                                                    const std::filesystem::path& root);

// Why `clear_put_back` of the record of `root` would fail, only looked at (a status): nothing
// when there is none, or it would go.
std::optional<std::error_code> clear_refused(const std::filesystem::path& play_dir,
                                             const std::filesystem::path& root);

}  // namespace saves::detail

template <>
inline constexpr auto json::record<saves::detail::PutBackRecord> = json::Record{
    "PutBackRecord", json::required("root", &saves::detail::PutBackRecord::root),
    json::defaulted("fileSystem", &saves::detail::PutBackRecord::fileSystem, json::omit_none)};
