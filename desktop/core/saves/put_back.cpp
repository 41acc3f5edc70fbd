// The records of replaces to put back, one small file per save root in the launcher's data. What
// stands at a record's place is read as input: anything that is no record (a file where the
// folder of records belongs, a folder or a link at a record's name) is set aside as
// "{name}.corrupt", nothing followed, so that it holds back no sync; a folder that refuses this
// user is replaced by one of its own with every record found there; a status only looks.
#include "put_back.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "files/dir_stream.h"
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

// Whether the folder of records (`st`, as looked at) allows this process `access`. The launcher's
// own, made to refuse its owner (its mode changed by hand, or a copy restored with other modes),
// is given the owner's access back first; one of another owner is left as it stands.
bool allows(const fs::path& folder, const struct stat& st, int access) {
    if (::faccessat(AT_FDCWD, folder.c_str(), access, AT_EACCESS) == 0) {
        return true;
    }
    return st.st_uid == ::geteuid() &&
           ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0 &&
           ::faccessat(AT_FDCWD, folder.c_str(), access, AT_EACCESS) == 0;
}

// Copies into `fresh` every record of `folder` but `leave`, each flushed under its name, so that
// each is found as it was (`look`); false when a copy can't be written. One that doesn't read for
// this user (root's, of mode 0600) is honoured as a record of its root that names no file
// system, and so is an empty one, which takes its place; what is no record stays behind.
bool copy_records(const fs::path& folder, const fs::path& fresh, const std::string& leave) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const fsutil::DirStream listed(fd < 0 ? nullptr : ::fdopendir(fd));
    if (!listed) {
        if (fd >= 0) {
            ::close(fd);
        }
        return true;  // none found
    }
    bool copied = true;
    while (const dirent* entry = ::readdir(listed.get())) {
        const std::string name = entry->d_name;
        if (name == leave || !name.ends_with(".json")) {
            continue;
        }
        auto file = fsutil::open_regular_at(::dirfd(listed.get()), name, fsutil::Links::refuse);
        auto bytes =
            file ? fsutil::read_all(file->get(), max_record_bytes)
                 : std::expected<std::string, std::error_code>(std::unexpected(file.error()));
        if (!bytes && (bytes.error() == std::errc::no_such_file_or_directory ||
                       not_a_record(bytes.error()))) {
            continue;
        }
        copied = copied && fsutil::write_atomic(fresh / name, bytes.value_or(""),
                                                fsutil::Access::standard, fsutil::Flush::file_only)
                               .has_value();
    }
    fsutil::sync_folder(fresh);
    return copied;
}

// The old folder of records, past a carry's exchange at `left`, goes aside whole as
// "put-back.corrupt", for whoever can read all of it.
void set_old_aside(const fs::path& folder, const fs::path& left) {
    fs::path aside = folder;
    aside += ".corrupt";
    std::error_code ec;
    fs::remove_all(aside, ec);
    fs::rename(left, aside, ec);  // else the next carry sets it aside
}

// Makes the folder of records this user's own when it refuses this user and can't be given its
// access back (a data folder written under sudo: root's, 0755 or 0700): a fresh folder beside it
// gets a copy of every record found there (but `leave`, a record being cleared), flushed, and
// takes its place in one exchange, so a kill leaves the old folder or the new one, each with
// every record; the old one is then set aside whole, for whoever can read all of it.
// False when the folder stays as it was (a copy or the exchange refused).
bool carry_records(const fs::path& folder, const std::string& leave) {
    fs::path fresh = folder;
    fresh += ".new";
    std::error_code ec;
    // What a carry cut short left there: a copy, or the old folder past the exchange.
    fs::remove_all(fresh, ec);
    struct stat st {};
    if (::lstat(fresh.c_str(), &st) == 0 && !fsutil::take_aside(fresh)) {
        return false;
    }
    if (::mkdir(fresh.c_str(), 0777) != 0) {
        return false;
    }
    if (!copy_records(folder, fresh, leave) ||
        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
        fs::remove_all(fresh, ec);
        return false;
    }
    fsutil::sync_folder(folder.parent_path());
    set_old_aside(folder, fresh);
    return true;
}

// A carry killed past its exchange left the old folder (another owner's) where the copies were
// made, while the folder of records is this user's by now: the carry's last step is taken.
void finish_carry(const fs::path& folder) {
    fs::path left = folder;
    left += ".new";
    struct stat st {};
    if (::lstat(left.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) {
        set_old_aside(folder, left);
    }
}

// What the folder may be made to do when it is no folder.
enum class FolderAside : bool { no, yes };

// The one repair of the place of the record at `path`, before records are read or written there
// (`access` to the folder) or one is removed (`leave`, its name): a folder that refuses its owner
// gets the owner's access back; one that still refuses is carried into a folder of this user's
// (`carry_records`: set aside whole would drop every other root's record with it); with
// `FolderAside::yes`, one that is no folder is set aside; what stands at the record's name and
// is no record is set aside. Nothing is followed.
void repair_place(const fs::path& path, int access, FolderAside aside,
                  const std::string& leave = {}) {
    const fs::path folder = path.parent_path();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        return;  // none yet: a write makes it
    }
    if (!S_ISDIR(st.st_mode)) {
        if (aside == FolderAside::yes) {
            (void)fsutil::take_aside(folder);
        }
        return;
    }
    if (allows(folder, st, access)) {
        finish_carry(folder);
    } else if (!carry_records(folder, leave)) {
        return;
    }
    if (::lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_record_bytes)) {
        (void)fsutil::take_aside(path);
    }
}

// What stands at the place of the record of `root`, only looked at.
PutBackFound look(const fs::path& path, const fs::path& root, const std::string& text) {
    const PutBackFound unknown{Found::record, {root.native(), std::nullopt}};
    const fsutil::UniqueFd dir(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) {
            return {};
        }
        // Anything else than a failing disk or a full descriptor table: no folder of records.
        const bool odd = errno == ENOTDIR || errno == ELOOP || errno == EACCES || errno == EPERM;
        return odd ? PutBackFound{Found::not_a_record, {}} : unknown;
    }
    if (::faccessat(dir.get(), ".", R_OK | X_OK, AT_EACCESS) != 0) {
        return {Found::not_a_record, {}};
    }
    auto file = fsutil::open_regular_at(dir.get(), path.filename().string(), fsutil::Links::refuse);
    auto bytes = file ? fsutil::read_all(file->get(), max_record_bytes)
                      : std::expected<std::string, std::error_code>(std::unexpected(file.error()));
    if (!bytes) {
        if (bytes.error() == std::errc::no_such_file_or_directory) {
            return {};
        }
        return not_a_record(bytes.error()) ? PutBackFound{Found::not_a_record, {}} : unknown;
    }
    auto record = json::read<PutBackRecord>(*bytes);
    if (!record) {
        return unknown;
    }
    if (record->root != text) {
        return {Found::another_root, {}};
    }
    record->root = root.native();
    return {Found::record, *std::move(record)};
}

// The root as a record holds it: JSON holds text only, so a path that is no UTF-8 is written
// with its odd bytes replaced, which reads back; the record's name, a hash of the path's bytes,
// tells such roots apart.
std::string root_text(const fs::path& root) {
    return json::is_valid_utf8(root.native()) ? root.native() : core::utf8_lossy(root.native());
}

// Whether `path` is immutable or append-only: then it takes no removal or renaming, and neither
// does what a folder so flagged holds. Told by the file systems that take the flags.
bool locked(const fs::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) {
        return false;
    }
    constexpr std::uint64_t flags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    return (stx.stx_attributes & stx.stx_attributes_mask & flags) != 0;
}

std::error_code error_of(int err) {
    return {err, std::generic_category()};
}

}  // namespace

fs::path put_back_path(const fs::path& play_dir, const fs::path& root) {
    // Hashed: a root's path may be longer than a name can be.
    return records_folder(play_dir) / (archive_sha256(root.native()).substr(0, 32) + ".json");
}

std::expected<void, std::error_code> write_put_back(const fs::path& play_dir,
                                                    const PutBackRecord& record) {
    const auto path = put_back_path(play_dir, record.root);
    repair_place(path, R_OK | W_OK | X_OK, FolderAside::yes);
    PutBackRecord stored = record;
    stored.root = root_text(record.root);
    return fsutil::write_atomic(path, json::write(stored));
}

PutBackFound find_put_back(const fs::path& play_dir, const fs::path& root, Repair repair) {
    const auto path = put_back_path(play_dir, root);
    auto found = look(path, root, root_text(root));
    if (found.found == Found::not_a_record && repair == Repair::yes) {
        repair_place(path, R_OK | X_OK, FolderAside::yes);
        found = look(path, root, root_text(root));
    }
    return found;
}

std::expected<void, std::error_code> clear_put_back(const fs::path& play_dir,
                                                    const fs::path& root) {
    const auto path = put_back_path(play_dir, root);
    repair_place(path, W_OK | X_OK, FolderAside::no, path.filename().string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    fsutil::sync_folder(path.parent_path());
    return {};
}

std::optional<std::error_code> clear_refused(const fs::path& play_dir, const fs::path& root) {
    // The steps of `clear_put_back` as the kernel judges them, nothing changed.
    const auto path = put_back_path(play_dir, root);
    const fs::path folder = path.parent_path();
    struct stat folder_st {};
    struct stat record_st {};
    if (::lstat(folder.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode) ||
        ::lstat(path.c_str(), &record_st) != 0) {
        return std::nullopt;
    }
    if (locked(folder)) {
        return error_of(EPERM);
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        if (errno == EROFS) {
            return error_of(EROFS);
        }
        // Another owner's is carried into a folder of this user's, without the record.
        if (folder_st.st_uid != ::geteuid()) {
            const fs::path play = folder.parent_path();
            if (::faccessat(AT_FDCWD, play.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
                return error_of(errno);
            }
            return locked(play) ? std::optional(error_of(EPERM)) : std::nullopt;
        }
        // This user's gets its access back.
    }
    const bool sticky_refuses = (folder_st.st_mode & S_ISVTX) != 0 && ::geteuid() != 0 &&
                                record_st.st_uid != ::geteuid() && folder_st.st_uid != ::geteuid();
    if (sticky_refuses || locked(path)) {
        return error_of(EPERM);
    }
    return std::nullopt;
}

}  // namespace saves::detail
