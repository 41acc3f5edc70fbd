// The macOS app bundle install: the compressed tar archive is unpacked beside the installed
// bundle, and the bundle is swapped with two renames. Built and tested on plain folders.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "files/fd_io.h"
#include "files/fsutil.h"
#include "files/utf8.h"
#include "macos_bundle.h"

namespace update::install {
namespace {

// Verifies a downloaded archive, unpacks it into a staging folder and puts the app bundle found
// there in place of the installed one. install_macos drives the steps: the hash check comes first,
// then unpack, which puts each entry through refuse_entry before writing it, then single_bundle,
// then the renames. The installed bundle isn't touched until unpacking and the check for a single
// bundle have succeeded. The staging folder is removed on success and failure alike, the old
// bundle only after success.
constexpr std::size_t unpack_buffer_size = 32768;

struct ReadArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// A relative path that stays inside the folder it is resolved in.
bool stays_inside(const std::filesystem::path& relative) {
    // The test is on the text alone and never looks at the disk. "a/../b" becomes "b" and passes,
    // "a/../../b" becomes "../b" and fails, and "a/.." becomes ".", the folder itself, which is
    // refused too.
    if (relative.empty() || relative.is_absolute()) {
        return false;
    }
    const auto normal = relative.lexically_normal();
    return !normal.empty() && *normal.begin() != ".." && normal != ".";
}

// Why an entry may not be unpacked, or nothing when it may.
std::optional<std::string> refuse_entry(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !stays_inside(name)) {
        return fmt::format("{} lies outside the archive", name == nullptr ? "" : name);
    }
    // Stricter than stays_inside: "a/../b" passes there but is refused here, because on disk "a"
    // could be a link and ".." would then lead out of the link's target.
    for (const auto& part : std::filesystem::path(name)) {
        if (part == "..") {
            return fmt::format("{} lies outside the archive", name);
        }
    }
    // A hard link names another entry by its path from the archive's root, so it is checked
    // without the entry's own folder. It returns before the type switch, which covers entries that
    // aren't hard links.
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
        if (!stays_inside(hardlink)) {
            return fmt::format("{} links outside the archive", name);
        }
        return std::nullopt;
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            return std::nullopt;
        // A symlink is read from the folder that holds it. For "X.app/Contents/a", the target
        // "../b" gives "X.app/b" and passes, while "../../../b" gives "../b" and is refused. An
        // absolute target needs its own test, since joining it to the parent would discard the
        // parent.
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            const auto parent = std::filesystem::path(name).parent_path();
            if (target == nullptr || std::filesystem::path(target).is_absolute() ||
                !stays_inside(parent / target)) {
                return fmt::format("{} links outside the archive", name);
            }
            return std::nullopt;
        }
        default:
            return fmt::format("{} is not a file, folder or link", name);
    }
}

// Copies the entries from the reader to the disk writer one at a time and stops at the first
// error. What was written until then stays in staging, for the caller to remove.
std::expected<void, std::string> unpack(int fd, const std::filesystem::path& staging) {
    std::unique_ptr<archive, ReadArchiveFree> in(archive_read_new());
    std::unique_ptr<archive, WriteArchiveFree> out(archive_write_disk_new());
    if (!in || !out) {
        return std::unexpected(std::string("out of memory"));
    }
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Permissions in full (less setuid and setgid), times kept; owners, extended attributes
    // and anything that would write through a link or above the folder refused.
    // (Names are checked before they are made absolute below the staging folder.)
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_fd(in.get(), fd, unpack_buffer_size) != ARCHIVE_OK) {
        return std::unexpected(std::string(archive_error_string(in.get())));
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        // Warnings count as failures here, so an entry that was read only in part is never
        // installed.
        if (rc != ARCHIVE_OK) {
            return std::unexpected(std::string(archive_error_string(in.get())));
        }
        if (auto refused = refuse_entry(entry)) {
            return std::unexpected(*refused);
        }
        const std::string name = archive_entry_pathname(entry);
        // The disk writer would resolve a bare name against the process's working directory. A
        // hard link's target needs the same prefix, or it wouldn't find the file unpacked earlier.
        archive_entry_set_pathname(entry, (staging / name).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
            archive_entry_set_hardlink(entry, (staging / hardlink).c_str());
        }
        // Mode 04755 becomes 0755; the ordinary permission bits stay as they are, so executables
        // remain executable.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t{S_ISUID | S_ISGID});
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return std::unexpected(std::string(archive_error_string(out.get())));
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read_rc = ARCHIVE_OK;
            // Each block carries its own offset, so holes in a sparse file are kept. The loop ends
            // well only with ARCHIVE_EOF; any other code means the data broke off.
            while ((read_rc = archive_read_data_block(in.get(), &block, &size, &offset)) ==
                   ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    return std::unexpected(std::string(archive_error_string(out.get())));
                }
            }
            if (read_rc != ARCHIVE_EOF) {
                return std::unexpected(std::string(archive_error_string(in.get())));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return std::unexpected(std::string(archive_error_string(out.get())));
        }
    }
    // The writer puts off some folder permissions and times until it closes, so errors can still
    // appear here. Left to the deleter, they would be lost.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return std::unexpected(std::string(archive_error_string(out.get())));
    }
    return {};
}

// The one bundle folder the archive must hold.
std::expected<std::filesystem::path, UpdateError> single_bundle(
    const std::filesystem::path& staging) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // An error from opening or advancing the iterator ends the loop through ec, which is then
    // reported instead of a short list being taken as the whole.
    for (std::filesystem::directory_iterator it(staging, ec), end; !ec && it != end;
         it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) {
        return std::unexpected(UpdateError::io(ec));
    }
    const UpdateError wrong = UpdateError::Invalid{"the update archive must hold exactly one .app"};
    if (entries.size() != 1 || entries.front().path().extension() != ".app") {
        return std::unexpected(wrong);
    }
    // is_directory follows links, so a symlink to a folder would pass without the second test. A
    // failed lookup makes is_directory false and is refused as well.
    if (!entries.front().is_directory(ec) || entries.front().is_symlink(ec)) {
        return std::unexpected(wrong);
    }
    return entries.front().path();
}

}  // namespace

std::expected<RestartPlan, UpdateError> install_macos(const DownloadedUpdate& downloaded,
                                                      const MacosApp& method, pid_t pid) {
    const std::filesystem::path folder = method.bundle.parent_path();
    // A bare "X.app" has no parent folder, and "/Apps/X.app/" with its trailing slash has no file
    // name; neither gives a place and a name for the sibling folders below.
    if (folder.empty() || !method.bundle.has_filename()) {
        return std::unexpected(UpdateError::Unsupported{"the app has no folder"});
    }
    if (auto verified = sha256_file(downloaded); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    const std::string name = core::utf8_lossy(method.bundle.filename().native());
    // For "X.app" and pid 412 these are ".X.app.update-412" and ".X.app.old-412". Both lie in the
    // bundle's own folder because rename can't cross file systems.
    const auto staging = folder / fmt::format(".{}.update-{}", name, pid);
    const auto old = folder / fmt::format(".{}.old-{}", name, pid);

    std::error_code ignored;
    // A folder left under the same name would make mkdir fail, and its contents would mix with the
    // new ones.
    std::filesystem::remove_all(staging, ignored);
    if (::mkdir(staging.c_str(), 0777) != 0) {
        return std::unexpected(UpdateError::io(fsutil::last_error()));
    }
    // A lambda, so that each early return still reaches the one cleanup of staging below.
    auto swap_in = [&]() -> std::expected<void, UpdateError> {
        auto package = fsutil::open_regular(downloaded.path);
        if (!package) {
            return std::unexpected(UpdateError::io(package.error()));
        }
        if (auto unpacked = unpack(package->get(), staging); !unpacked) {
            return std::unexpected(UpdateError::Invalid{
                fmt::format("the update archive didn't unpack: {}", unpacked.error())});
        }
        auto bundle = single_bundle(staging);
        if (!bundle) {
            return std::unexpected(std::move(bundle.error()));
        }
        // rename can't replace a folder that isn't empty, so the installed bundle has to move away
        // first.
        if (::rename(method.bundle.c_str(), old.c_str()) != 0) {
            return std::unexpected(UpdateError::io(fsutil::last_error()));
        }
        if (::rename(bundle->c_str(), method.bundle.c_str()) != 0) {
            // The error is taken before the old bundle is moved back, since that rename may
            // overwrite errno.
            auto error = UpdateError::io(fsutil::last_error());
            ::rename(old.c_str(), method.bundle.c_str());
            return std::unexpected(std::move(error));
        }
        return {};
    };
    auto swapped = swap_in();
    std::filesystem::remove_all(staging, ignored);
    if (!swapped) {
        return std::unexpected(std::move(swapped.error()));
    }
    // Reached only with the new bundle in place. A failure to delete the old one is ignored, as
    // the install itself is already done.
    std::filesystem::remove_all(old, ignored);
    fsync_path(folder);
    ::unlink(downloaded.path.c_str());
    return restart_script(pid, method.bundle, true);
}

}  // namespace update::install
