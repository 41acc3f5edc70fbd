// Replacing a save root's files with the files of a checked archive, all or nothing. The new
// files are written and flushed in a staging folder beside the root (inside it when the root is
// a mount of its own, where nothing moves in from beside) before anything in the root changes;
// then the old files are moved into the staging folder and the new ones out into the root. A
// journal in the staging folder, written before the first move, lets this run or a later one put
// the old files back; a staging folder without a journal is only removed. Every step below the
// root goes folder by folder without following a link, and every file written is a new regular
// file made by this code, so an archive can neither plant a link nor an executable. A root that
// is itself a link to a folder is that folder here, as it is to the listing. Each step says that
// the folder answered; a replace given up on (its drive stopped answering) stops at its next
// step and leaves what it did for the recovery, as a kill would.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "contracts/sha256.h"
#include "files/answer_within.h"
#include "files/dir_stream.h"
#include "files/fd_io.h"
#include "files/file_system.h"
#include "files/fsutil.h"
#include "files/stall_watch.h"
#include "files/unique_fd.h"
#include "files/utf8.h"
#include "folder_above.h"
#include "json/json.h"
#include "path_segments.h"
#include "saves/archive.h"
#include "saves/failures.h"
#include "saves/roots.h"

namespace saves::detail {

// One new file as the journal knows it: its name below the root, and the inode, size, time and
// SHA-256 it was written with, so that undoing removes exactly the files that hold the bytes this
// replace wrote there. A save the game wrote since holds other bytes, whatever its time or inode
// says (a tool may keep a file's time, a touch sets one, a save renamed over the file has another
// inode). Journals of older launchers lack the content, and the oldest the size and time too:
// each is put back by the rule of the launcher that wrote it (see `left_as_staged`).
struct StagedFile {
    std::string name;
    std::uint64_t inode = 0;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modifiedNs;
    std::optional<std::string> sha256;  // 64 lower-case hex digits
};

struct ReplaceJournal {
    std::vector<std::string> aside;  // old files moved into the staging folder
    std::vector<StagedFile> staged;  // new files, in the staging folder until moved into the root
    std::vector<std::string> made;   // folders of the root that the new files need, in byte order
};

}  // namespace saves::detail

template <>
inline constexpr auto json::record<saves::detail::StagedFile> = json::Record{
    "StagedFile",
    json::required("name", &saves::detail::StagedFile::name),
    json::required("inode", &saves::detail::StagedFile::inode),
    json::defaulted("size", &saves::detail::StagedFile::size, json::omit_none),
    json::defaulted("modifiedNs", &saves::detail::StagedFile::modifiedNs, json::omit_none),
    json::defaulted("sha256", &saves::detail::StagedFile::sha256, json::omit_none)};
template <>
inline constexpr auto json::record<saves::detail::ReplaceJournal> =
    json::Record{"ReplaceJournal", json::required("aside", &saves::detail::ReplaceJournal::aside),
                 json::required("staged", &saves::detail::ReplaceJournal::staged),
                 json::required("made", &saves::detail::ReplaceJournal::made)};

namespace saves {
namespace {

namespace fs = std::filesystem;
using detail::ReplaceJournal;
using detail::StagedFile;
using fsutil::drive_call;
using fsutil::UniqueFd;

constexpr const char* journal_file = "journal.json";
// The journal once the new files count: read by nothing, so the staging is one without a journal
// (removed whole), yet it can be named back, with no room needed, should the caller have stopped
// waiting first.
constexpr const char* counted_journal_file = "journal.counted";
constexpr const char* staged_folder = "new";
constexpr const char* aside_folder = "old";
constexpr std::uint64_t max_journal_bytes = 256 * 1024 * 1024;
// A staging folder whose journal cannot be trusted moves to "{its name}-damaged-{stamp}"; the
// newest few stay for the player to look at.
constexpr std::string_view damaged_infix = "-damaged-";
constexpr std::size_t kept_damaged = 3;

core::CoreError os_error(int err) {
    return core::CoreError::from_errno(err);
}

core::CoreError not_a_folder(const fs::path& path) {
    return core::CoreError::from(failures::not_a_folder, {path.string()});
}

core::CoreError kept(const core::CoreError& reason) {
    return core::CoreError::from(failures::kept_local, {reason.message()});
}

core::CoreError partly_replaced(const core::CoreError& reason) {
    return core::CoreError::from(failures::partly_replaced, {reason.message()});
}

// The root isn't there as it was listed: most likely its drive was pulled or plugged back in.
core::CoreError drive_away(const fs::path& root) {
    return core::CoreError::from(failures::root_missing, {core::utf8_lossy(root.native())});
}

// Owned copies: each part is handed to the system as a C string.
std::vector<std::string> segments(std::string_view name) {
    std::vector<std::string> parts;
    for (const auto part : detail::split_segments(name)) {
        parts.emplace_back(part);
    }
    return parts;
}

// The folder's answer to a step: the bound of silence counts again from here. Keeps errno.
void answered() {
    const int err = errno;
    fsutil::answered();
    errno = err;
}

// What a step of a replace that was given up on answers: nobody waits for it any more, and
// whatever it did stays for the recovery before the root is next listed.
core::CoreError given_up(const fs::path& root) {
    return core::CoreError::from(failures::root_not_answering, {core::utf8_lossy(root.native())});
}

std::expected<UniqueFd, int> open_folder_at(int parent, const char* name) {
    UniqueFd fd(drive_call(
        [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    answered();
    if (!fd) {
        return std::unexpected(errno);
    }
    return fd;
}

std::expected<UniqueFd, core::CoreError> open_folder(const fs::path& path) {
    auto fd = open_folder_at(AT_FDCWD, path.c_str());
    if (!fd) {
        const int err = fd.error();
        return std::unexpected(err == ENOTDIR || err == ELOOP ? not_a_folder(path) : os_error(err));
    }
    return *std::move(fd);
}

// The folder that holds `name` below `base` (shown as `shown` in messages), each folder on the
// way opened without following a link. Missing folders are made when `create` says so;
// otherwise a missing one is `ENOENT`.
struct Parent {
    UniqueFd fd;
    std::string last;
};
std::expected<Parent, core::CoreError> open_parent(int base, const fs::path& shown,
                                                   std::string_view name, bool create) {
    auto parts = segments(name);
    Parent parent{UniqueFd(::fcntl(base, F_DUPFD_CLOEXEC, 0)), std::move(parts.back())};
    if (!parent.fd) {
        return std::unexpected(os_error(errno));
    }
    parts.pop_back();
    std::string prefix;
    for (const auto& part : parts) {
        prefix += prefix.empty() ? part : "/" + part;
        auto next = open_folder_at(parent.fd.get(), part.c_str());
        if (!next && next.error() == ENOENT && create) {
            const bool made =
                drive_call([&] { return ::mkdirat(parent.fd.get(), part.c_str(), 0777); }) == 0;
            answered();
            if (!made && errno != EEXIST) {
                return std::unexpected(os_error(errno));
            }
            next = open_folder_at(parent.fd.get(), part.c_str());
        }
        if (!next) {
            const int err = next.error();
            return std::unexpected(err == ENOTDIR || err == ELOOP ? not_a_folder(shown / prefix)
                                                                  : os_error(err));
        }
        parent.fd = *std::move(next);
    }
    return parent;
}

bool is_missing(const core::CoreError& error) {
    return error == os_error(ENOENT);
}

// A folder on the way that can't be opened or searched (the player or the game made it so): what
// is below it can't be looked at. A call refused to work given up fails otherwise.
bool is_shut(const core::CoreError& error) {
    return error == os_error(EACCES);
}

// What stands at `name` below the open folder `base`, each folder on the way opened without
// following a link: nothing (it, or a folder on the way, isn't there), something that is no
// folder on the way (`blocked`), or the entry itself, not followed.
struct Standing {
    enum At { missing, blocked, there } at = missing;
    struct stat st {};
};
std::expected<Standing, core::CoreError> stat_below(int base, std::string_view name) {
    auto parts = segments(name);
    const std::string last = std::move(parts.back());
    parts.pop_back();
    UniqueFd dir;
    for (const auto& part : parts) {
        auto next = open_folder_at(dir ? dir.get() : base, part.c_str());
        if (!next) {
            const int err = next.error();
            if (err == ENOTDIR || err == ELOOP) {
                return Standing{Standing::blocked};
            }
            if (err == ENOENT) {
                return Standing{};
            }
            return std::unexpected(os_error(err));
        }
        dir = *std::move(next);
    }
    Standing standing{Standing::there};
    const bool there = drive_call([&] {
                           return ::fstatat(dir ? dir.get() : base, last.c_str(), &standing.st,
                                            AT_SYMLINK_NOFOLLOW);
                       }) == 0;
    answered();
    if (!there) {
        if (errno == ENOENT) {
            return Standing{};
        }
        return std::unexpected(os_error(errno));
    }
    return standing;
}

// Names the file system would refuse, or that no later full-path access could reach.
std::optional<core::CoreError> too_long(const fs::path& root, std::string_view name) {
    const fs::path target = root / name;
    bool long_part = target.native().size() >= PATH_MAX;
    for (const auto& part : segments(name)) {
        long_part = long_part || part.size() > NAME_MAX;
    }
    if (!long_part) {
        return std::nullopt;
    }
    return core::CoreError::from(failures::name_too_long,
                                 {target.string(), os_error(ENAMETOOLONG).message()});
}

// What the root needs besides the old files moving aside: the files in the new files' places
// that are not old ones (which only a backup that holds them lets go) and the folders to make.
struct Targets {
    std::vector<std::string> displaced;
    std::set<std::string> made;
};

// Before anything changes: every folder on the way to a new file is a folder (or missing, or an
// old file that is moved aside), and its place holds nothing or a regular file.
std::expected<Targets, core::CoreError> check_targets(
    int root_fd, const fs::path& root, const std::vector<UnpackedFile>& files,
    const std::set<std::string, std::less<>>& leaving) {
    Targets targets;
    for (const auto& file : files) {
        if (auto error = too_long(root, file.name)) {
            return std::unexpected(*error);
        }
        // The listing never sees these names, so a file written there could not be replaced.
        if (std::ranges::any_of(detail::split_segments(file.name), detail::is_replace_own)) {
            return std::unexpected(
                core::CoreError::from(failures::reserved_name, {(root / file.name).string()}));
        }
        auto parts = segments(file.name);
        const std::string last = std::move(parts.back());
        parts.pop_back();
        UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
        bool missing = false;
        std::string prefix;
        for (const auto& part : parts) {
            prefix += prefix.empty() ? part : "/" + part;
            if (missing) {
                targets.made.insert(prefix);
                continue;
            }
            struct stat st {};
            const bool there =
                drive_call([&] {
                    return ::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW);
                }) == 0;
            answered();
            if (!there) {
                if (errno != ENOENT) {
                    return std::unexpected(os_error(errno));
                }
                missing = true;
                targets.made.insert(prefix);
                continue;
            }
            if (S_ISREG(st.st_mode) && leaving.contains(prefix)) {
                missing = true;
                targets.made.insert(prefix);
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                return std::unexpected(not_a_folder(root / prefix));
            }
            auto next = open_folder_at(dir.get(), part.c_str());
            if (!next) {
                return std::unexpected(os_error(next.error()));
            }
            dir = *std::move(next);
        }
        if (missing) {
            continue;
        }
        struct stat st {};
        const bool there = drive_call([&] {
                               return ::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
                           }) == 0;
        answered();
        if (!there) {
            if (errno != ENOENT) {
                return std::unexpected(os_error(errno));
            }
        } else if (!S_ISREG(st.st_mode)) {
            return std::unexpected(
                core::CoreError::from(failures::not_a_file, {(root / file.name).string()}));
        } else if (!leaving.contains(file.name)) {
            targets.displaced.push_back(file.name);
        }
    }
    return targets;
}

// The nearest folder above a root that wasn't there when listed, on the file system it was on
// then: one on another (a drive plugged back in above the root) is the drive-away refusal.
std::expected<detail::FolderAbove, core::CoreError> above_as_listed(const LocalSaves& current) {
    auto above = detail::folder_above(current.root);
    if (!above) {
        return std::unexpected(kept(above.error()));
    }
    if (fsutil::file_system_of(above->fd.get()) != current.fileSystemAbove) {
        return std::unexpected(drive_away(current.root));
    }
    return above;
}

// Makes a root that wasn't there when listed, from the nearest folder above it, each folder with
// a make that fails when something stands there already: whatever stands there came since the
// listing (a drive plugged back in) and is not written into. Gives the root opened.
std::expected<UniqueFd, core::CoreError> make_root(const LocalSaves& current) {
    auto above = above_as_listed(current);
    if (!above) {
        return std::unexpected(above.error());
    }
    UniqueFd folder = std::move(above->fd);
    for (const auto& name : above->missing) {
        const bool new_folder =
            drive_call([&] { return ::mkdirat(folder.get(), name.c_str(), 0777); }) == 0;
        answered();
        if (!new_folder) {
            const int err = errno;
            return std::unexpected(err == EEXIST ? drive_away(current.root) : kept(os_error(err)));
        }
        auto made = open_folder_at(folder.get(), name.c_str());
        if (!made) {
            return std::unexpected(kept(os_error(made.error())));
        }
        folder = *std::move(made);
    }
    return folder;
}

// The root as it was listed, opened right before anything is done in it: the folder on the file
// system it was listed on. A root that wasn't there is made when `make` says so (nothing
// otherwise, while it still isn't there). A root that isn't there as listed (gone, on another
// file system, there when it wasn't: its drive pulled or plugged back in) is the drive-away
// refusal, with nothing touched. A root that is a link to a folder is that folder, as listed.
std::expected<std::optional<UniqueFd>, core::CoreError> open_as_listed(const LocalSaves& current,
                                                                       bool make) {
    const fs::path root = roots::followed(current.root);
    auto fd = open_folder(root);
    if (!fd && is_missing(fd.error()) && !current.fileSystem) {
        if (make) {
            return make_root(current);
        }
        if (auto above = above_as_listed(current); !above) {
            return std::unexpected(above.error());
        }
        return std::nullopt;
    }
    if (!fd) {
        return std::unexpected(is_missing(fd.error()) ? drive_away(root) : kept(fd.error()));
    }
    const auto file_system = fsutil::file_system_of(fd->get());
    answered();
    if (file_system != current.fileSystem) {
        return std::unexpected(drive_away(root));
    }
    return *std::move(fd);
}

std::set<std::string, std::less<>> listed_names(const LocalSaves& current) {
    std::set<std::string, std::less<>> names;
    for (const auto& file : current.files) {
        names.insert(file.path);
    }
    return names;
}

// Flushes a file or folder to disk, the failure in the saves' words.
std::expected<void, core::CoreError> flush_fd(int fd) {
    if (auto flushed = fsutil::sync_fd(fd); !flushed) {
        return std::unexpected(core::CoreError::from_io(flushed.error()));
    }
    return {};
}

std::int64_t modified_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The SHA-256 of each new file, worked out on a thread of its own while the files are written
// and flushed one by one, which takes longer: the journal knows their content at no cost in time.
// Where the system refuses a thread, they are worked out when asked for.
class Digests {
  public:
    explicit Digests(const std::vector<UnpackedFile>& files) : files_(files) {
        try {
            worker_ = std::jthread([this](const std::stop_token& stop) { work(stop); });
        } catch (const std::system_error&) {
        }
    }
    Digests(const Digests&) = delete;
    Digests& operator=(const Digests&) = delete;
    ~Digests() = default;  // a replace that stops early stops the thread and waits for it

    // One per file, in order.
    std::vector<std::string> take() {
        if (worker_.joinable()) {
            worker_.join();
        } else {
            work({});
        }
        return std::move(hex_);
    }

  private:
    void work(const std::stop_token& stop) {
        constexpr std::size_t block = 1 << 20;
        for (const auto& file : files_) {
            encoding::Sha256 hasher;
            for (std::size_t at = 0; at < file.data.size(); at += block) {
                if (stop.stop_requested()) {
                    return;
                }
                hasher.add(std::string_view(file.data).substr(at, block));
            }
            hex_.push_back(hasher.finish_hex());
        }
    }

    const std::vector<UnpackedFile>& files_;
    std::vector<std::string> hex_;
    std::jthread worker_;  // last: it goes first, before what it works on
};

// Writes each new file, flushed, as a new regular file below the staging folder's "new". Each
// file is flushed on its own: flushing the whole file system at once would also wait for
// whatever else is being written, a game download say.
std::expected<std::vector<StagedFile>, core::CoreError> stage(
    int staged_fd, const fs::path& shown, const std::vector<UnpackedFile>& files) {
    Digests digests(files);
    std::vector<StagedFile> staged;
    for (const auto& file : files) {
        if (fsutil::given_up()) {
            return std::unexpected(given_up(shown));
        }
        auto parent = open_parent(staged_fd, shown, file.name, true);
        if (!parent) {
            return std::unexpected(parent.error());
        }
        UniqueFd out(drive_call([&] {
            return ::openat(parent->fd.get(), parent->last.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }));
        answered();
        if (!out) {
            return std::unexpected(os_error(errno));
        }
        if (auto written = fsutil::write_all(out.get(), file.data); !written) {
            return std::unexpected(core::CoreError::from_io(written.error()));
        }
        if (auto flushed = flush_fd(out.get()); !flushed) {
            return std::unexpected(flushed.error());
        }
        if (auto closed = out.close(); !closed) {
            return std::unexpected(core::CoreError::from_io(closed.error()));
        }
        // Looked at once closed: a share may set the time as the file closes.
        struct stat st {};
        if (drive_call([&] {
                return ::fstatat(parent->fd.get(), parent->last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            return std::unexpected(os_error(errno));
        }
        answered();
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(
                core::CoreError::from(failures::not_a_file, {(shown / file.name).string()}));
        }
        staged.push_back(StagedFile{file.name, static_cast<std::uint64_t>(st.st_ino),
                                    static_cast<std::uint64_t>(st.st_size), modified_ns(st),
                                    std::nullopt});
    }
    auto hex = digests.take();
    for (std::size_t i = 0; i < staged.size(); ++i) {
        staged[i].sha256 = std::move(hex[i]);
    }
    return staged;
}

int rename_no_replace(int from, const char* from_name, int to, const char* to_name) {
    const bool renamed = drive_call([&] {
                             return ::renameat2(from, from_name, to, to_name, RENAME_NOREPLACE);
                         }) == 0;
    answered();
    if (renamed) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: check first, then rename.
    struct stat st {};
    if (drive_call([&] { return ::fstatat(to, to_name, &st, AT_SYMLINK_NOFOLLOW); }) == 0) {
        return EEXIST;
    }
    return drive_call([&] { return ::renameat(from, from_name, to, to_name); }) == 0 ? 0 : errno;
}

// Moves `name` from below `from` to the same name below `to` (making folders on the way),
// never over anything already there; false when there was nothing to move, or, with
// `files_only`, when what is there is not a regular file.
std::expected<bool, core::CoreError> move_entry(int from, const fs::path& from_shown, int to,
                                                const fs::path& to_shown, std::string_view name,
                                                bool files_only = false) {
    auto source = open_parent(from, from_shown, name, false);
    if (!source) {
        if (is_missing(source.error())) {
            return false;
        }
        return std::unexpected(source.error());
    }
    struct stat st {};
    const bool there =
        drive_call([&] {
            return ::fstatat(source->fd.get(), source->last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) == 0;
    answered();
    if (!there) {
        if (errno == ENOENT) {
            return false;
        }
        return std::unexpected(os_error(errno));
    }
    if (files_only && !S_ISREG(st.st_mode)) {
        return false;
    }
    auto target = open_parent(to, to_shown, name, true);
    if (!target) {
        return std::unexpected(target.error());
    }
    const char* last = target->last.c_str();
    if (const int err = rename_no_replace(source->fd.get(), last, target->fd.get(), last);
        err != 0) {
        return std::unexpected(os_error(err));
    }
    return true;
}

// Flushes the folders of the root that hold the journal's names, so the moves survive a crash
// of the machine before the journal goes. Each is opened folder by folder from the root without
// following a link. Undoing, a folder's place may hold what is no folder by now (an old file
// brought back where the new save had a folder, a file or link the game made): nothing of this
// replace is below it, so it is passed by; so is a folder that can't be opened or searched, where
// the undo reached nothing.
enum class NotAFolder : bool { fails, passed };
std::expected<void, core::CoreError> sync_folders(int root_fd, const fs::path& root,
                                                  const ReplaceJournal& journal,
                                                  NotAFolder not_a_folder_there) {
    std::set<std::string> folders;
    const auto add = [&](std::string_view name) {
        const auto slash = name.rfind('/');
        if (slash != std::string_view::npos) {
            folders.insert(std::string(name.substr(0, slash)));
        }
    };
    for (const auto& name : journal.aside) {
        add(name);
    }
    for (const auto& file : journal.staged) {
        add(file.name);
    }
    const bool undoing = not_a_folder_there == NotAFolder::passed;
    for (const auto& folder : folders) {
        auto standing = stat_below(root_fd, folder);
        if (!standing) {
            if (undoing && is_shut(standing.error())) {
                continue;
            }
            return std::unexpected(standing.error());
        }
        if (standing->at == Standing::missing) {
            continue;
        }
        if (standing->at == Standing::blocked || !S_ISDIR(standing->st.st_mode)) {
            if (undoing) {
                continue;
            }
            return std::unexpected(not_a_folder(root / folder));
        }
        auto parent = open_parent(root_fd, root, folder, false);
        if (!parent) {
            if (undoing && is_shut(parent.error())) {
                continue;
            }
            return std::unexpected(parent.error());
        }
        auto fd = open_folder_at(parent->fd.get(), parent->last.c_str());
        if (!fd) {
            if (undoing && fd.error() == EACCES) {
                continue;
            }
            return std::unexpected(os_error(fd.error()));
        }
        if (auto flushed = flush_fd(fd->get()); !flushed) {
            return std::unexpected(flushed.error());
        }
    }
    return flush_fd(root_fd);
}

// Moves the old files aside, then the new ones into the root.
std::expected<void, core::CoreError> commit(int root_fd, const fs::path& root, int staged_fd,
                                            int aside_fd, const fs::path& staging,
                                            const ReplaceJournal& journal) {
    for (const auto& name : journal.aside) {
        if (fsutil::given_up()) {
            return std::unexpected(given_up(root));
        }
        auto moved = move_entry(root_fd, root, aside_fd, staging / aside_folder, name);
        if (!moved) {
            return std::unexpected(moved.error());
        }
    }
    for (const auto& file : journal.staged) {
        if (fsutil::given_up()) {
            return std::unexpected(given_up(root));
        }
        auto moved = move_entry(staged_fd, staging / staged_folder, root_fd, root, file.name);
        if (!moved) {
            return std::unexpected(moved.error());
        }
        if (!*moved) {
            return std::unexpected(os_error(ENOENT));
        }
    }
    return sync_folders(root_fd, root, journal, NotAFolder::fails);
}

// Whether the file `last` below `parent` holds what this replace wrote there: a regular file on
// the root's file system with the size and the bytes it was written with. Neither its time nor
// its inode says anything: a tool may set a rewritten save's time back, a touch changes only the
// time, and a game that saves by renaming a copy over the file, the same bytes, gives it another
// inode. Only a file that passes the rest is read; one that can't be read (made unreadable since,
// a failing disk) isn't proven to be the replace's and is the player's. A journal without the
// content is an older launcher's, put back by that launcher's own rule: the inode with the size
// and time when it has them, the inode alone when it has neither (it took every file of the
// inode for its own).
std::expected<bool, core::CoreError> left_as_staged(int parent, const std::string& last,
                                                    const StagedFile& file, dev_t root_dev,
                                                    const fs::path& root) {
    const auto same = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_dev == root_dev &&
               (!file.size || static_cast<std::uint64_t>(st.st_size) == *file.size) &&
               (file.sha256 || (static_cast<std::uint64_t>(st.st_ino) == file.inode &&
                                (!file.modifiedNs || modified_ns(st) == *file.modifiedNs)));
    };
    struct stat st {};
    if (drive_call([&] { return ::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) !=
        0) {
        return std::unexpected(os_error(errno));
    }
    answered();
    if (!same(st) || !file.sha256) {
        return same(st);
    }
    // A read refused because the work was given up proves nothing either way: the recovery
    // before the next listing looks again.
    const auto unread = [&]() -> std::expected<bool, core::CoreError> {
        if (fsutil::given_up()) {
            return std::unexpected(given_up(root));
        }
        return false;
    };
    UniqueFd fd(drive_call([&] {
        return ::openat(parent, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    answered();
    if (!fd || drive_call([&] { return ::fstat(fd.get(), &st); }) != 0) {
        return unread();
    }
    if (!same(st)) {
        return false;
    }
    auto digest = fsutil::sha256_to_end(fd.get());
    if (!digest) {
        return unread();
    }
    return *digest == *file.sha256;
}

// Whether the old file of `name` waits in the staging folder: only then may a file at that name
// in the root be the one this replace wrote. One not moved aside yet (the commit stopped first)
// or already brought back (an undo that stopped part of the way) stands in the root itself, and
// a file the cloud did not change was staged with exactly its bytes, so content can't tell them
// apart. An aside that can't be looked at proves nothing, and the file stays.
std::expected<bool, core::CoreError> old_file_aside(int aside_fd, const std::string& name) {
    auto standing = stat_below(aside_fd, name);
    if (!standing) {
        if (is_shut(standing.error())) {
            return false;
        }
        return std::unexpected(standing.error());
    }
    return standing->at == Standing::there;
}

// Puts the root back as the journal found it: the new files this replace wrote, still holding
// the bytes it wrote, go, with the folders it made, and the old files come back. A file changed
// since (the game saved over a new file), that can't be read or that is below a folder that can't
// be opened or searched is the player's and stays, and so does a file at an old file's name while
// that old file is not aside (`old_file_aside`), and anything that came since at an old file's
// name or in the place of a folder on the way: that old file stays out, in the backup taken for
// the replace, as does one whose folder can't be opened or searched. So it always ends, and the
// next sync meets the player's save and the cloud's as a conflict. Safe to run again after it
// stopped part of the way. Only regular files are removed or brought back, and every step goes
// folder by folder without following a link.
std::expected<void, core::CoreError> undo(int root_fd, const fs::path& root, int aside_fd,
                                          const fs::path& staging, const ReplaceJournal& journal) {
    struct stat root_st {};
    if (drive_call([&] { return ::fstat(root_fd, &root_st); }) != 0) {
        return std::unexpected(os_error(errno));
    }
    const std::set<std::string_view> had_old(journal.aside.begin(), journal.aside.end());
    for (const auto& file : journal.staged) {
        if (fsutil::given_up()) {
            return std::unexpected(given_up(root));
        }
        auto standing = stat_below(root_fd, file.name);
        if (!standing) {
            if (is_shut(standing.error())) {
                continue;
            }
            return std::unexpected(standing.error());
        }
        if (standing->at != Standing::there) {
            continue;
        }
        if (had_old.contains(file.name)) {
            auto aside = old_file_aside(aside_fd, file.name);
            if (!aside) {
                return std::unexpected(aside.error());
            }
            if (!*aside) {
                continue;  // the player's old file, whatever its bytes
            }
        }
        auto parent = open_parent(root_fd, root, file.name, false);
        if (!parent) {
            if (is_shut(parent.error())) {
                continue;
            }
            return std::unexpected(parent.error());
        }
        auto ours = left_as_staged(parent->fd.get(), parent->last, file, root_st.st_dev, root);
        if (!ours) {
            if (is_shut(ours.error())) {
                continue;
            }
            return std::unexpected(ours.error());
        }
        if (*ours) {
            const bool removed = drive_call([&] {
                                     return ::unlinkat(parent->fd.get(), parent->last.c_str(), 0);
                                 }) == 0;
            answered();
            if (!removed) {
                return std::unexpected(os_error(errno));
            }
        }
    }
    // Deepest first; one that holds something else now stays.
    for (auto it = journal.made.rbegin(); it != journal.made.rend(); ++it) {
        if (auto parent = open_parent(root_fd, root, *it, false)) {
            drive_call(
                [&] { return ::unlinkat(parent->fd.get(), parent->last.c_str(), AT_REMOVEDIR); });
            answered();
        }
    }
    for (const auto& name : journal.aside) {
        if (fsutil::given_up()) {
            return std::unexpected(given_up(root));
        }
        auto standing = stat_below(root_fd, name);
        if (!standing) {
            if (is_shut(standing.error())) {
                continue;
            }
            return std::unexpected(standing.error());
        }
        if (standing->at != Standing::missing) {
            continue;  // the player's file stands there, or in the way
        }
        auto moved = move_entry(aside_fd, staging / aside_folder, root_fd, root, name, true);
        if (!moved) {
            return std::unexpected(moved.error());
        }
    }
    return sync_folders(root_fd, root, journal, NotAFolder::passed);
}

// Removes `path` and what is below it without following a link, each removal an answer: a
// staging folder holds as many files as the save. What can't be removed is left. Each step is a
// drive call, so a replace given up on removes nothing more.
void remove_tree(const fs::path& path) {
    struct stat st {};
    if (drive_call([&] { return ::lstat(path.c_str(), &st); }) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        std::vector<fs::path> below;
        {
            const fsutil::DirStream dir(drive_call([&] { return ::opendir(path.c_str()); }));
            while (const dirent* entry =
                       dir ? drive_call([&] { return ::readdir(dir.get()); }) : nullptr) {
                const std::string_view name = entry->d_name;
                if (name != "." && name != "..") {
                    below.push_back(path / name);
                }
            }
        }
        for (const auto& entry : below) {
            if (fsutil::given_up()) {
                return;  // a staging folder without its journal: the recovery removes the rest
            }
            remove_tree(entry);
        }
    }
    drive_call(
        [&] { return S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str()); });
}

// The journals go first: a staging folder half removed must never be undone again, also not by
// a put-back its caller decided.
void remove_staging(const fs::path& staging) {
    for (const char* journal : {journal_file, counted_journal_file}) {
        drive_call([&] { return ::unlink((staging / journal).c_str()); });
        answered();
    }
    remove_tree(staging);
}

// What a replace left in its staging folder, read back as input: a journal is only acted on
// when every name in it stays below the root and the old files it names are regular files in
// "old". Anything else there may be a crash's damage or another program's doing.
// The old files' names are the listing's, so any name Linux allows ("autosave 12:30.sav"); the
// new files and the folders they need come from an archive and pass its rule.
struct JournalRead {
    enum State { none, untrusted, trusted } state = none;
    ReplaceJournal journal;
    UniqueFd aside_fd;
};

bool names_stay_below(const ReplaceJournal& journal) {
    const auto below = [](std::string_view name) { return detail::stays_below(name); };
    const auto safe = [](std::string_view name) { return detail::is_safe_relative_name(name); };
    return std::ranges::all_of(journal.aside, below) && std::ranges::all_of(journal.made, safe) &&
           std::ranges::all_of(journal.staged,
                               [&](const StagedFile& file) { return safe(file.name); });
}

// Whether an error opening or reading the journal says that something other than a journal
// file stands there.
bool not_a_journal(std::error_code ec) {
    return fsutil::is_not_regular(ec) || ec == std::errc::is_a_directory ||
           ec == std::errc::too_many_symbolic_link_levels || ec == fsutil::FileErrc::too_large;
}

// Each old file the journal names is, in "old", a regular file or not there (not moved yet).
std::expected<bool, core::CoreError> aside_files_plain(int aside_fd,
                                                       const ReplaceJournal& journal) {
    for (const auto& name : journal.aside) {
        auto standing = stat_below(aside_fd, name);
        if (!standing) {
            return std::unexpected(standing.error());
        }
        if (standing->at == Standing::blocked ||
            (standing->at == Standing::there && !S_ISREG(standing->st.st_mode))) {
            return false;
        }
    }
    return true;
}

std::expected<JournalRead, core::CoreError> read_journal(int staging_fd) {
    JournalRead read;
    auto file = fsutil::open_regular_at(staging_fd, journal_file, fsutil::Links::refuse);
    answered();
    if (!file) {
        if (file.error() == std::errc::no_such_file_or_directory) {
            return read;
        }
        if (!not_a_journal(file.error())) {
            return std::unexpected(core::CoreError::from_io(file.error()));
        }
        read.state = JournalRead::untrusted;
        return read;
    }
    read.state = JournalRead::untrusted;
    auto bytes = fsutil::read_all(file->get(), max_journal_bytes);
    if (!bytes) {
        if (!not_a_journal(bytes.error())) {
            return std::unexpected(core::CoreError::from_io(bytes.error()));
        }
        return read;
    }
    auto journal = json::read<ReplaceJournal>(*bytes);
    if (!journal || !names_stay_below(*journal)) {
        return read;
    }
    auto aside_fd = open_folder_at(staging_fd, aside_folder);
    if (!aside_fd) {
        const int err = aside_fd.error();
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
            return read;
        }
        return std::unexpected(os_error(err));
    }
    auto plain = aside_files_plain(aside_fd->get(), *journal);
    if (!plain) {
        return std::unexpected(plain.error());
    }
    if (*plain) {
        read.state = JournalRead::trusted;
        read.journal = *std::move(journal);
        read.aside_fd = *std::move(aside_fd);
    }
    return read;
}

// A set-aside folder's stamp ("{nanoseconds}-{pid}-{count}") as (nanoseconds, count), for
// ordering; a name that is not a stamp sorts first, so it goes first.
std::pair<std::uint64_t, std::uint64_t> stamp_order(std::string_view stamp) {
    const auto first = stamp.find('-');
    const auto last = stamp.rfind('-');
    if (first == std::string_view::npos || first == last) {
        return {0, 0};
    }
    const auto number = [](std::string_view text, std::uint64_t& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size();
    };
    std::uint64_t nanos = 0;
    std::uint64_t count = 0;
    if (!number(stamp.substr(0, first), nanos) || !number(stamp.substr(last + 1), count)) {
        return {0, 0};
    }
    return {nanos, count};
}

// Keeps `kept` (just made, whatever the clock says) and the newest other set-aside folders of
// the same staging folder up to `kept_damaged` in all; the rest are removed without following a
// link. Failures are left for the next time.
void prune_set_aside(const fs::path& folder, const std::string& prefix, const std::string& kept) {
    std::vector<std::string> others;
    {
        const fsutil::DirStream dir(drive_call([&] { return ::opendir(folder.c_str()); }));
        if (!dir) {
            return;
        }
        while (const dirent* entry = drive_call([&] { return ::readdir(dir.get()); })) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(prefix) && name != kept) {
                others.emplace_back(name);
            }
        }
    }
    const auto order = [&](std::string_view name) {
        return std::pair(stamp_order(name.substr(prefix.size())), name);
    };
    std::ranges::sort(
        others, [&](const std::string& a, const std::string& b) { return order(a) > order(b); });
    for (std::size_t i = kept_damaged - 1; i < others.size(); ++i) {
        remove_tree(folder / others[i]);
    }
}

// A journal that cannot be trusted is not acted on at all: the staging folder moves aside whole
// under a name of its own, so the next sync starts clean and the files it holds stay for the
// player to look at (the newest few of them). Only when that move fails does it stay where it is,
// and the next sync tries again.
core::CoreError set_aside(const fs::path& root, const fs::path& staging) {
    const std::string prefix = staging.filename().string() + std::string(damaged_infix);
    const std::string name = prefix + fsutil::unique_stamp();
    fs::path kept = staging.parent_path() / name;
    if (rename_no_replace(AT_FDCWD, staging.c_str(), AT_FDCWD, kept.c_str()) != 0) {
        kept = staging;
    } else {
        prune_set_aside(staging.parent_path(), prefix, name);
    }
    return core::CoreError::from(failures::journal_set_aside, {root.string(), kept.string()});
}

fs::path clean_root(const fs::path& root) {
    fs::path clean = root.lexically_normal();
    if (!clean.has_filename()) {
        clean = clean.parent_path();
    }
    return clean;
}

// Where replaces staged before a root could be a mount of its own, and still do for any other
// root: beside it, on the same file system. Hashed: the root's own name may already be as long
// as a name can be.
fs::path staging_beside(const fs::path& clean) {
    const auto tag = archive_sha256(clean.filename().native()).substr(0, 16);
    return clean.parent_path() / (std::string(detail::replace_prefix) + "-" + tag);
}

fs::path staging_inside(const fs::path& clean) {
    return clean / std::string(detail::replace_prefix);
}

// Whether nothing renames into `root` from beside it: it is where a file system or a bind mount
// is mounted, or a file system of its own without a mount (a btrfs subvolume).
bool renames_cross_into(const fs::path& root) {
    struct statx stx {};
    if (drive_call([&] {
            return ::statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx);
        }) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        return true;
    }
    struct stat here {};
    struct stat above {};
    return drive_call([&] { return ::lstat(root.c_str(), &here); }) == 0 && S_ISDIR(here.st_mode) &&
           drive_call([&] { return ::stat((root / "..").c_str(), &above); }) == 0 &&
           here.st_dev != above.st_dev;
}

// Finishes or undoes what a replace of `root` left in `staging`.
std::expected<void, core::CoreError> recover_at(const fs::path& root, const fs::path& staging,
                                                PutBack put_back) {
    struct stat st {};
    const bool there = drive_call([&] { return ::lstat(staging.c_str(), &st); }) == 0;
    answered();
    if (!there) {
        return {};  // none there, or no folder above the root to hold one
    }
    const auto failed = [&](const core::CoreError& reason) {
        return std::unexpected(
            core::CoreError::from(failures::left_half_replaced, {root.string(), reason.message()}));
    };
    if (!S_ISDIR(st.st_mode)) {
        if (drive_call([&] { return ::unlink(staging.c_str()); }) != 0) {
            return failed(os_error(errno));
        }
        return {};
    }
    auto staging_fd = open_folder(staging);
    if (!staging_fd) {
        if (is_missing(staging_fd.error())) {
            return {};
        }
        return failed(staging_fd.error());
    }
    if (put_back == PutBack::counted_too) {
        // Its caller gave it up before the new files counted: the journal comes back, by the same
        // step the replace itself takes once it sees so, should its thread wake meanwhile.
        const bool renamed = drive_call([&] {
                                 return ::renameat(staging_fd->get(), counted_journal_file,
                                                   staging_fd->get(), journal_file);
                             }) == 0;
        answered();
        if (!renamed && errno != ENOENT) {
            return failed(os_error(errno));
        }
    }
    auto journal = read_journal(staging_fd->get());
    if (!journal) {
        return failed(journal.error());
    }
    if (journal->state == JournalRead::none) {
        remove_staging(staging);  // staged only, or already done: nothing to put back
        return {};
    }
    if (journal->state == JournalRead::untrusted) {
        return std::unexpected(set_aside(root, staging));
    }
    auto root_fd = open_folder(root);
    if (!root_fd) {
        return failed(root_fd.error());
    }
    if (auto undone =
            undo(root_fd->get(), root, journal->aside_fd.get(), staging, journal->journal);
        !undone) {
        return failed(undone.error());
    }
    remove_staging(staging);
    return {};
}

}  // namespace

fs::path staging_folder(const fs::path& root) {
    const fs::path clean = clean_root(roots::followed(root));
    return renames_cross_into(clean) ? staging_inside(clean) : staging_beside(clean);
}

std::expected<void, core::CoreError> recover_replace(const fs::path& root, PutBack put_back) {
    // Both places, whichever this root uses now: the root may have become a mount of its own (or
    // stopped being one) since, or the replace ran before roots that are mounts staged inside.
    // A root that is a link to a folder was replaced in that folder.
    const fs::path folder = roots::followed(root);
    const fs::path clean = clean_root(folder);
    if (auto beside = recover_at(folder, staging_beside(clean), put_back); !beside) {
        return beside;
    }
    // Inside only a root that is a folder itself: never through a link.
    struct stat st {};
    if (drive_call([&] { return ::lstat(clean.c_str(), &st); }) != 0 || !S_ISDIR(st.st_mode)) {
        return {};
    }
    return recover_at(folder, staging_inside(clean), put_back);
}

bool replace_staged(const fs::path& root) {
    const fs::path clean = clean_root(roots::followed(root));
    for (const auto& staging : {staging_beside(clean), staging_inside(clean)}) {
        struct stat st {};
        const bool there = drive_call([&] { return ::lstat(staging.c_str(), &st); }) == 0;
        answered();
        if (there) {
            return true;
        }
    }
    return false;
}

std::expected<LocalSaves, core::CoreError> to_back_up(const LocalSaves& current,
                                                      const std::vector<UnpackedFile>& files) {
    auto opened = open_as_listed(current, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    LocalSaves covering = current;
    if (!*opened) {
        return covering;  // nothing there yet, so nothing in the way
    }
    const int root_fd = (*opened)->get();
    auto targets = check_targets(root_fd, current.root, files, listed_names(current));
    if (!targets) {
        return std::unexpected(kept(targets.error()));
    }
    for (auto& name : targets->displaced) {
        auto parent = open_parent(root_fd, current.root, name, false);
        struct stat st {};
        if (!parent) {
            return std::unexpected(kept(parent.error()));
        }
        if (drive_call([&] {
                return ::fstatat(parent->fd.get(), parent->last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            return std::unexpected(kept(os_error(errno)));
        }
        answered();
        // A backup packs what it finds by name; the time is not kept.
        covering.files.push_back(
            SaveFile{std::move(name), static_cast<std::uint64_t>(st.st_size), 0});
    }
    std::ranges::sort(covering.files, std::less<>(), &SaveFile::path);
    return covering;
}

std::expected<void, core::CoreError> replace_files(const LocalSaves& current,
                                                   const std::vector<UnpackedFile>& files,
                                                   ReplaceTurn* turn) {
    // A root that is a link to a folder is replaced in that folder, staging on its file system;
    // the link stays as the player made it.
    const fs::path root = roots::followed(current.root);
    // A root that is not a folder, or a link that leads to none, lists no files; writing through
    // it would put files somewhere the listing never looked. Only a root that wasn't there when
    // listed is made: one that went away since (its drive pulled) is not made again on another
    // disk.
    auto opened = open_as_listed(current, true);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    UniqueFd root_fd = **std::move(opened);
    if (auto recovered = recover_replace(root); !recovered) {
        return std::unexpected(recovered.error());
    }

    const auto leaving = listed_names(current);
    ReplaceJournal journal;
    for (const auto& file : current.files) {
        journal.aside.push_back(file.path);
    }
    auto targets = check_targets(root_fd.get(), root, files, leaving);
    if (!targets) {
        return std::unexpected(kept(targets.error()));
    }
    // Only what the backup taken for this replace holds goes: anything else in a new file's place
    // came since it was taken.
    if (!targets->displaced.empty()) {
        return std::unexpected(kept(core::CoreError::from(
            failures::not_backed_up, {(root / targets->displaced.front()).string()})));
    }
    journal.made.assign(targets->made.begin(), targets->made.end());
    if (fsutil::given_up()) {
        return std::unexpected(given_up(root));
    }

    const fs::path staging = staging_folder(root);
    const bool made = drive_call([&] { return ::mkdir(staging.c_str(), 0700); }) == 0;
    answered();
    if (!made) {
        return std::unexpected(kept(os_error(errno)));
    }
    // Nothing in the root changed yet: the staging folder goes, unless the replace was given up
    // on, when it stops where it is and the recovery removes it before the next listing.
    const auto failed = [&](const core::CoreError& reason) {
        if (fsutil::given_up()) {
            return std::unexpected(given_up(root));
        }
        remove_staging(staging);
        return std::unexpected(kept(reason));
    };
    auto staging_fd = open_folder(staging);
    if (!staging_fd) {
        return failed(staging_fd.error());
    }
    const auto make_folder = [&](const char* name) {
        return drive_call([&] { return ::mkdirat(staging_fd->get(), name, 0700); }) == 0;
    };
    if (!make_folder(staged_folder) || !make_folder(aside_folder)) {
        return failed(os_error(errno));
    }
    answered();
    auto staged_fd = open_folder(staging / staged_folder);
    auto aside_fd = open_folder(staging / aside_folder);
    if (!staged_fd || !aside_fd) {
        return failed(!staged_fd ? staged_fd.error() : aside_fd.error());
    }
    auto staged = stage(staged_fd->get(), staging / staged_folder, files);
    if (!staged) {
        return failed(staged.error());
    }
    journal.staged = *std::move(staged);
    if (fsutil::given_up()) {
        return failed(given_up(root));
    }
    if (auto written = fsutil::write_atomic(staging / journal_file, json::write(journal));
        !written) {
        return failed(core::CoreError::from_io(written.error()));
    }

    auto committed =
        commit(root_fd.get(), root, staged_fd->get(), aside_fd->get(), staging, journal);
    if (committed && !fsutil::given_up()) {
        if (turn != nullptr && !turn->may_count()) {
            // Its caller stopped waiting before the journal went and told the player nothing
            // changed: the journal stays, and the recovery undoes what a kill would leave.
            return std::unexpected(given_up(root));
        }
        // The journal's going, once on disk, is the moment the new files count; the old ones
        // may only go after it.
        const auto journal_goes = [&](const char* from, const char* to) {
            const bool renamed =
                drive_call([&] {
                    return ::renameat(staging_fd->get(), from, staging_fd->get(), to);
                }) == 0;
            answered();
            return renamed ? flush_fd(staging_fd->get()) : std::unexpected(os_error(errno));
        };
        const bool went = drive_call([&] {
                              return ::renameat(staging_fd->get(), journal_file, staging_fd->get(),
                                                counted_journal_file);
                          }) == 0;
        answered();
        committed = went ? flush_fd(staging_fd->get()) : std::unexpected(os_error(errno));
        // Given up while the journal went, its flush is refused and the files never counted.
        const bool caller_gone =
            went && (committed ? turn != nullptr && !turn->files_count() : fsutil::given_up());
        if (caller_gone) {
            // The caller stopped waiting while the journal went, and told the player nothing
            // changed: the journal comes back, and the recovery undoes what a kill would leave.
            // The one step made after a give-up, its flush too. Nobody may wait for this answer
            // any more; the caller's record of the put-back has the recovery take the same step
            // should it fail here.
            const fsutil::CallsPastGiveUp put_back;
            if (auto back = journal_goes(counted_journal_file, journal_file); !back) {
                return std::unexpected(core::CoreError::from(failures::replace_unsettled,
                                                             {core::utf8_lossy(root.native())}));
            }
            return std::unexpected(given_up(root));
        }
        if (committed) {
            remove_staging(staging);
            return {};
        }
    }
    // Given up on: the journal stays, and the recovery puts the root back before it is listed.
    if (fsutil::given_up()) {
        return std::unexpected(given_up(root));
    }
    if (auto undone = undo(root_fd.get(), root, aside_fd->get(), staging, journal); !undone) {
        return std::unexpected(partly_replaced(committed.error()));
    }
    remove_staging(staging);
    return std::unexpected(kept(committed.error()));
}

}  // namespace saves
