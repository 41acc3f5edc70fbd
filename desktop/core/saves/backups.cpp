// Backup files of a game's saves: names, listing, creation with pruning, reading back.
#include "saves/backups.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "auth/clock.h"
#include "files/answer_within.h"
#include "files/dir_stream.h"
#include "files/fsutil.h"
#include "json/utf8.h"
#include "saves/archive.h"
#include "saves/failures.h"

namespace saves {
namespace {

constexpr std::size_t digits = 13;
constexpr std::uint64_t max_backup_read = max_archive_bytes;

std::string backup_name(std::int64_t ms, std::string_view reason) {
    return fmt::format("{:013}-{}.zip", ms, reason);
}

core::CoreError backup_failed(const std::error_code& ec) {
    return core::CoreError::from(failures::backup_failed, {ec.message()});
}

// The name for `ms` or the first later millisecond that nothing in the folder holds. Only
// "not found" frees a name: any other answer (a folder that cannot be searched, a path too
// long) would come again for every later name.
std::expected<std::string, std::error_code> free_name(const std::filesystem::path& folder,
                                                      std::int64_t ms, std::string_view reason) {
    for (;; ++ms) {
        std::string name = backup_name(ms, reason);
        struct stat st {};
        if (::lstat((folder / name).c_str(), &st) == 0) {
            continue;
        }
        if (errno == ENOENT) {
            return name;
        }
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
}

// The newest backup when it holds exactly `archive`. A newest backup that cannot be read is
// no match: a new one is made.
std::optional<Backup> same_as_newest(const std::filesystem::path& folder,
                                     std::string_view archive) {
    auto listed = backups::list(folder);
    if (listed.empty() || listed.front().size != archive.size()) {
        return std::nullopt;
    }
    auto bytes = fsutil::read_bytes(folder / listed.front().id, max_backup_read);
    if (!bytes || *bytes != archive) {
        return std::nullopt;
    }
    return std::move(listed.front());
}

}  // namespace

std::optional<Backup> read_backup_entry(const std::filesystem::path& folder,
                                        std::string_view name) {
    if (!json::is_valid_utf8(name) || name.size() <= 4 || !name.ends_with(".zip")) {
        return std::nullopt;
    }
    const std::string_view stem = name.substr(0, name.size() - 4);
    if (stem.find('-') != digits) {
        return std::nullopt;
    }
    const std::string_view stamp = stem.substr(0, digits);
    const std::string_view reason = stem.substr(digits + 1);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_reason_char = [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; };
    if (!std::all_of(stamp.begin(), stamp.end(), is_digit) || reason.empty() ||
        !std::all_of(reason.begin(), reason.end(), is_reason_char)) {
        return std::nullopt;
    }
    struct stat st {};
    if (::stat((folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::int64_t ms = 0;
    for (const char c : stamp) {
        ms = ms * 10 + (c - '0');
    }
    return Backup{std::string(name), auth::clock::format_timestamp_ms(ms), std::string(reason),
                  static_cast<std::uint64_t>(st.st_size)};
}

std::vector<Backup> backups::list(const std::filesystem::path& folder) {
    std::vector<Backup> found;
    const fsutil::DirStream dir = fsutil::open_dir(folder);
    if (!dir) {
        return found;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (auto backup = read_backup_entry(folder, entry->d_name)) {
            found.push_back(*std::move(backup));
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Backup& a, const Backup& b) { return a.id > b.id; });
    return found;
}

std::expected<std::optional<Backup>, core::CoreError> backups::make(
    const std::filesystem::path& folder, const LocalSaves& listing, std::string_view reason,
    std::int64_t now_ms) {
    if (listing.files.empty()) {
        return std::nullopt;
    }
    auto archive = pack(listing);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    if (auto newest = same_as_newest(folder, *archive)) {
        return newest;
    }
    // A replace given up on (its save folder stopped answering) goes no further: nothing waits
    // for this backup any more.
    if (fsutil::given_up()) {
        return std::unexpected(backup_failed(std::make_error_code(std::errc::operation_canceled)));
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(backup_failed(ec));
    }
    auto free = free_name(folder, std::max<std::int64_t>(now_ms, 0), reason);
    if (!free) {
        return std::unexpected(backup_failed(free.error()));
    }
    const std::string name = *std::move(free);
    if (auto written = fsutil::write_atomic(folder / name, *archive); !written) {
        return std::unexpected(backup_failed(written.error()));
    }
    if (auto made = read_backup_entry(folder, name)) {
        return made;
    }
    return std::nullopt;
}

void backups::prune(const std::filesystem::path& folder, std::string_view keep) {
    // Oldest first, but never `keep`: with the clock set back a new backup sorts last, and
    // deleting it would lose the saves it was made to keep.
    auto listed = list(folder);
    std::size_t kept = listed.size();
    std::error_code ec;
    for (auto it = listed.rbegin(); it != listed.rend() && kept > max_backups; ++it) {
        if (it->id != keep) {
            std::filesystem::remove(folder / it->id, ec);
            --kept;
        }
    }
}

std::expected<std::optional<Backup>, core::CoreError> backups::create(
    const std::filesystem::path& folder, const LocalSaves& listing, std::string_view reason,
    std::int64_t now_ms) {
    auto made = make(folder, listing, reason, now_ms);
    if (made && *made) {
        prune(folder, (**made).id);
    }
    return made;
}

std::expected<std::string, core::CoreError> backups::read(const std::filesystem::path& folder,
                                                          std::string_view id) {
    const auto listed = list(folder);
    const bool known =
        std::any_of(listed.begin(), listed.end(), [id](const Backup& b) { return b.id == id; });
    if (!known) {
        return std::unexpected(core::CoreError::from(failures::no_such_backup));
    }
    auto bytes = fsutil::read_bytes(folder / id, max_backup_read);
    if (!bytes) {
        return std::unexpected(core::CoreError::from_io(bytes.error()));
    }
    return *std::move(bytes);
}

}  // namespace saves
