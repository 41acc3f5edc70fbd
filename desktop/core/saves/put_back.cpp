// The records of replaces to put back, one small file per save root in the launcher's data.
#include "put_back.h"

#include <unistd.h>

#include "files/fsutil.h"
#include "saves/listing.h"

namespace saves::detail {
namespace {

namespace fs = std::filesystem;

// A record is a path and a file system's id; anything far larger is not one.
constexpr std::uint64_t max_record_bytes = 64 * 1024;

fs::path records_folder(const fs::path& play_dir) {
    return play_dir / "put-back";
}

}  // namespace

fs::path put_back_path(const fs::path& play_dir, const fs::path& root) {
    // Hashed: a root's path may be longer than a name can be.
    return records_folder(play_dir) / (archive_sha256(root.native()).substr(0, 32) + ".json");
}

std::expected<void, std::error_code> write_put_back(const fs::path& play_dir,
                                                    const PutBackRecord& record) {
    return fsutil::write_atomic(put_back_path(play_dir, record.root), json::write(record));
}

std::optional<PutBackRecord> read_put_back(const fs::path& play_dir, const fs::path& root) {
    auto bytes = fsutil::read_bytes(put_back_path(play_dir, root), max_record_bytes);
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        return PutBackRecord{root.native(), std::nullopt};
    }
    auto record = json::read<PutBackRecord>(*bytes);
    if (!record) {
        return PutBackRecord{root.native(), std::nullopt};
    }
    if (record->root != root.native()) {
        return std::nullopt;  // another root's, under the same hash
    }
    return *std::move(record);
}

std::expected<void, std::error_code> clear_put_back(const fs::path& play_dir,
                                                    const fs::path& root) {
    const auto path = put_back_path(play_dir, root);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    fsutil::sync_folder(path.parent_path());
    return {};
}

}  // namespace saves::detail
