// The records of replaces to put back, one small file per save root in the launcher's data. What
// stands at a record's place is read as input: anything that is no record (a file where the
// folder of records belongs, a folder or a link at a record's name, a folder that can't be read)
// is set aside as "{name}.corrupt", nothing followed, so that it holds back no sync.
#include "put_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fd_io.h"
#include "files/fsutil.h"
#include "files/unique_fd.h"
#include "files/utf8.h"
#include "json/utf8.h"
#include "saves/listing.h"

namespace saves::detail {
namespace {

namespace fs = std::filesystem;

// A record is a path and a file system's id; anything far larger is not one.
constexpr std::uint64_t max_record_bytes = 64 * 1024;

fs::path records_folder(const fs::path& play_dir) {
    return play_dir / "put-back";
}

// Errors of opening or reading a record that say that no record stands at its name.
bool not_a_record(std::error_code ec) {
    return fsutil::is_not_regular(ec) || ec == std::errc::is_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels || ec == fsutil::FileErrc::too_large;
}

// The launcher's own folder of records, made to refuse this process (its mode changed by
// hand, or a copy restored with other modes), is given back the owner's access: setting it aside
// would drop every other root's record with it. True when it then allows `access`.
bool regain_access(const fs::path& folder, int access) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), access, AT_EACCESS) == 0) {
        return true;
    }
    return ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0 &&
           ::faccessat(AT_FDCWD, folder.c_str(), access, AT_EACCESS) == 0;
}

// The folder of records opened, never through a link. What stands there and is no folder whose
// records can be read is set aside, and there is none then; a folder that fails to open for
// another reason (a full descriptor table, a failing disk) is `errno`.
std::expected<fsutil::UniqueFd, int> open_records(const fs::path& folder) {
    const auto open_folder = [&] {
        return fsutil::UniqueFd(
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    fsutil::UniqueFd dir = open_folder();
    if ((dir ? ::faccessat(dir.get(), ".", R_OK | X_OK, AT_EACCESS) != 0 : errno == EACCES) &&
        regain_access(folder, R_OK | X_OK)) {
        dir = open_folder();
    }
    const bool unreadable =
        dir ? ::faccessat(dir.get(), ".", R_OK | X_OK, AT_EACCESS) != 0
            : errno == ENOTDIR || errno == ELOOP || errno == EACCES || errno == EPERM;
    if (unreadable) {
        (void)fsutil::take_aside(folder);
        return fsutil::UniqueFd();
    }
    if (!dir && errno != ENOENT) {
        return std::unexpected(errno);
    }
    return dir;
}

// Makes room for a record at `path`: what stands at it, or at its folder, and is not one is set
// aside first.
void make_room(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.parent_path().c_str(), &st) == 0 &&
        (!S_ISDIR(st.st_mode) || !regain_access(path.parent_path(), R_OK | W_OK | X_OK))) {
        (void)fsutil::take_aside(path.parent_path());
    }
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        (void)fsutil::take_aside(path);
    }
}

// The root as a record holds it: JSON holds text only, so a path that is no UTF-8 is written
// with its odd bytes replaced, which reads back; the record's name, a hash of the path's bytes,
// tells such roots apart.
std::string root_text(const fs::path& root) {
    return json::is_valid_utf8(root.native()) ? root.native() : core::utf8_lossy(root.native());
}

}  // namespace

fs::path put_back_path(const fs::path& play_dir, const fs::path& root) {
    // Hashed: a root's path may be longer than a name can be.
    return records_folder(play_dir) / (archive_sha256(root.native()).substr(0, 32) + ".json");
}

std::expected<void, std::error_code> write_put_back(const fs::path& play_dir,
                                                    const PutBackRecord& record) {
    const auto path = put_back_path(play_dir, record.root);
    make_room(path);
    PutBackRecord stored = record;
    stored.root = root_text(record.root);
    return fsutil::write_atomic(path, json::write(stored));
}

std::optional<PutBackRecord> read_put_back(const fs::path& play_dir, const fs::path& root) {
    const auto path = put_back_path(play_dir, root);
    const PutBackRecord unknown{root.native(), std::nullopt};
    const auto dir = open_records(path.parent_path());
    if (!dir) {
        return unknown;
    }
    if (!*dir) {
        return std::nullopt;
    }
    auto file =
        fsutil::open_regular_at(dir->get(), path.filename().string(), fsutil::Links::refuse);
    auto bytes = file ? fsutil::read_all(file->get(), max_record_bytes)
                      : std::expected<std::string, std::error_code>(std::unexpected(file.error()));
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        if (not_a_record(bytes.error())) {
            (void)fsutil::take_aside(path);
            return std::nullopt;
        }
        return unknown;
    }
    auto record = json::read<PutBackRecord>(*bytes);
    if (!record) {
        return unknown;
    }
    if (record->root != root_text(root)) {
        return std::nullopt;  // another root's, under the same hash
    }
    record->root = root.native();
    return *std::move(record);
}

bool put_back_recorded(const fs::path& play_dir, const fs::path& root) {
    struct stat st {};
    return ::lstat(put_back_path(play_dir, root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::error_code> clear_put_back(const fs::path& play_dir,
                                                    const fs::path& root) {
    const auto path = put_back_path(play_dir, root);
    const auto remove = [&]() -> std::error_code {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
            return {};
        }
        return {errno, std::generic_category()};
    };
    std::error_code refused = remove();
    if (refused == std::errc::permission_denied && regain_access(path.parent_path(), W_OK | X_OK)) {
        refused = remove();
    }
    if (refused) {
        // A folder that takes no removal even so (immutable) goes aside whole, with the record.
        if (!fsutil::take_aside(path.parent_path())) {
            return std::unexpected(refused);
        }
        fsutil::sync_folder(play_dir);
        return {};
    }
    fsutil::sync_folder(path.parent_path());
    return {};
}

}  // namespace saves::detail
