// Pattern matching, the walk of a save root and its fingerprint.
#include "saves/listing.h"
#include "json/record_codec.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>

#include "contracts/encoding.h"
#include "files/answer_within.h"
#include "files/dir_stream.h"
#include "files/fd_io.h"
#include "files/file_system.h"
#include "files/stall_watch.h"
#include "folder_above.h"
#include "json/utf8.h"
#include "path_segments.h"
#include "save_file_io.h"
#include "saves/roots.h"

namespace saves {
namespace {

using detail::split_segments;

// Walks both strings with two cursors and remembers one way back: the latest '*' and where in the
// name it began to take bytes. Going back to an earlier '*' is not needed, since the latest one
// can take up whatever the earlier would have. It works on bytes, so '?' takes one byte of a
// multi-byte character, and there is no escape and no character class.
bool segment_matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star_p = std::string_view::npos;
    std::size_t star_t = 0;
    while (t < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star_p = p;
            star_t = t;
            ++p;
        } else if (star_p != std::string_view::npos) {
            // On a mismatch the latest '*' takes one byte more and the pattern resumes right
            // behind it. For "*x*y" on "axxbxy" the second '*' begins at byte 2 and grows over
            // "xbx" until 'y' meets byte 5.
            ++star_t;
            t = star_t;
            p = star_p + 1;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "a**" also accepts "a".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// Compares segment by segment, so a '*' can't reach across a '/'. Only a segment that is exactly
// "**" spans folders; "***" goes to `segment_matches` like other names.
bool segments_match(std::span<const std::string_view> pattern,
                    std::span<const std::string_view> path) {
    while (!pattern.empty()) {
        if (pattern.front() == "**") {
            const auto rest = pattern.subspan(1);
            for (std::size_t skip = 0; skip <= path.size(); ++skip) {
                if (segments_match(rest, path.subspan(skip))) {
                    return true;
                }
            }
            return false;
        }
        if (path.empty() || !segment_matches(pattern.front(), path.front())) {
            return false;
        }
        pattern = pattern.subspan(1);
        path = path.subspan(1);
    }
    return path.empty();
}

// Times before 1970 become 0, as the cast to unsigned would turn them into huge values. Parts of a
// millisecond are cut off, not rounded.
std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest new_sha256() {
    Digest ctx(EVP_MD_CTX_new());
    if (ctx) {
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    }
    return ctx;
}

// Ends the digest: the context takes no more data after this unless it is initialised again.
std::array<std::uint8_t, 32> finish(EVP_MD_CTX* ctx) {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &length);
    return out;
}

// Reads through one 8 KiB buffer, so a large save costs no more memory than a small one. A read of
// 0 bytes is the end of the file; an empty file yields the digest of no input.
std::expected<ContentDigest, core::CoreError> file_sha256(const std::filesystem::path& path) {
    auto fd = detail::open_save_file(path);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    const Digest ctx = new_sha256();
    std::array<char, 8192> buffer{};
    for (;;) {
        auto n = fsutil::read_some(fd->get(), buffer);
        if (!n) {
            return std::unexpected(detail::unreadable(path, n.error()));
        }
        if (*n == 0) {
            return finish(ctx.get());
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    }
}

}  // namespace

// Empty segments count on both sides: the pattern "/a" is "" and "a", so it doesn't match the path
// "a".
bool glob::matches(std::string_view pattern, std::string_view path) {
    const auto pattern_segments = split_segments(pattern);
    const auto path_segments = split_segments(path);
    return segments_match(pattern_segments, path_segments);
}

// An empty include list selects everything, and an exclude wins over an include that matches the
// same path.
bool walk_filter(std::span<const std::string> include, std::span<const std::string> exclude,
                 std::string_view path) {
    const auto matching = [path](const std::string& pattern) {
        return glob::matches(pattern, path);
    };
    if (!include.empty() && std::none_of(include.begin(), include.end(), matching)) {
        return false;
    }
    return std::none_of(exclude.begin(), exclude.end(), matching);
}

// Appends in the order the folder yields its names, so the caller has to sort. A folder deeper
// than `max_walk_depth` is left out without an error, while a failure at any level ends the whole
// walk and leaves `into` partly filled.
std::expected<void, core::CoreError> walk(const std::filesystem::path& folder,
                                          std::string_view prefix,
                                          std::span<const std::string> include,
                                          std::span<const std::string> exclude, unsigned depth,
                                          std::vector<SaveFile>& into) {
    if (depth > max_walk_depth) {
        return {};
    }
    // Each step that the folder answered says so: a slow share that keeps answering is waited for
    // however many files it lists.
    const fsutil::DirStream dir(fsutil::drive_call([&] { return ::opendir(folder.c_str()); }));
    if (!dir) {
        return std::unexpected(core::CoreError::from_errno(errno));
    }
    fsutil::answered();
    for (;;) {
        // `readdir` returns null both at the end and on failure, and only errno tells them apart.
        // It is cleared before each call because the work on the previous entry may have set it.
        errno = 0;
        const dirent* entry = fsutil::drive_call([&] { return ::readdir(dir.get()); });
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(core::CoreError::from_errno(errno));
            }
            return {};
        }
        fsutil::answered();
        const std::string_view name = entry->d_name;
        // A replace's own folders are never save files, wherever a root nests.
        if (name == "." || name == ".." || !json::is_valid_utf8(name) ||
            detail::is_replace_own(name)) {
            continue;
        }
        // The prefix is empty at the root, so listed paths are relative, never begin with '/' and
        // have the form the patterns are matched against.
        std::string relative =
            prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
        struct stat st {};
        // Looked at without following: a link is then neither a regular file nor a folder and
        // falls through both branches below, which keeps the walk inside the root and out of
        // cycles.
        if (fsutil::drive_call([&] {
                return ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
            }) != 0) {
            return std::unexpected(core::CoreError::from_errno(errno));
        }
        fsutil::answered();
        if (S_ISREG(st.st_mode)) {
            if (walk_filter(include, exclude, relative)) {
                into.push_back(SaveFile{std::move(relative), static_cast<std::uint64_t>(st.st_size),
                                        modified_ms(st)});
            }
        } else if (S_ISDIR(st.st_mode)) {
            if (auto walked = walk(folder / name, relative, include, exclude, depth + 1, into);
                !walked) {
                return walked;
            }
        }
    }
}

// Lists, sorts, hashes each file, then looks at the file system. A missing root is a success with
// no files, but one listed file that can't be read fails the whole call, so a partial fingerprint
// is never returned.
std::expected<LocalSaves, core::CoreError> fingerprint(const std::filesystem::path& root,
                                                       std::span<const std::string> include,
                                                       std::span<const std::string> exclude) {
    // The result keeps the root as the caller gave it; only the reading below goes through the
    // followed folder.
    LocalSaves saves{.root = root, .files = {}, .fingerprint = {}};
    // A root that is a link to a folder is that folder, as a link among its parents would be.
    const auto folder = roots::followed(root);
    struct stat st {};
    const bool is_folder = fsutil::drive_call([&] { return ::lstat(folder.c_str(), &st); }) == 0 &&
                           S_ISDIR(st.st_mode);
    fsutil::answered();
    if (is_folder) {
        if (auto walked = walk(folder, "", include, exclude, 0, saves.files); !walked) {
            return std::unexpected(walked.error());
        }
    }
    // Folders yield names in no fixed order, so without this sort equal trees could get different
    // fingerprints.
    std::sort(saves.files.begin(), saves.files.end(),
              [](const SaveFile& a, const SaveFile& b) { return a.path < b.path; });

    std::vector<ContentDigest> contents;
    contents.reserve(saves.files.size());
    // Digests are pushed in the order of the sorted files, since `fingerprint_of` pairs the two
    // lists by index.
    for (const auto& file : saves.files) {
        auto content = file_sha256(folder / file.path);
        if (!content) {
            return std::unexpected(content.error());
        }
        contents.push_back(*content);
    }
    saves.fingerprint = fingerprint_of(saves.files, contents);
    // After the files were read: a root that went away meanwhile is found gone, never recorded
    // as the one that held them.
    saves.fileSystem = root_file_system(root);
    // Looks at the root itself, not at a link's target: a dangling link still exists and doesn't
    // count as gone. Errors other than ENOENT leave `fileSystemAbove` unset.
    if (struct stat gone{};
        fsutil::drive_call([&] { return ::lstat(root.c_str(), &gone); }) != 0 && errno == ENOENT) {
        if (const auto above = detail::folder_above(root)) {
            saves.fileSystemAbove = fsutil::file_system_of(above->fd.get());
        }
    }
    return saves;
}

// Feeds each file as path, NUL, size and content digest. A file name can't hold a NUL, so the
// path's end is unambiguous, and the rest has a fixed length. Modification times stay out.
// Changing this layout changes the fingerprint of unchanged saves.
std::string fingerprint_of(std::span<const SaveFile> files,
                           std::span<const ContentDigest> contents) {
    const Digest outer = new_sha256();
    for (std::size_t i = 0; i < files.size() && i < contents.size(); ++i) {
        const SaveFile& file = files[i];
        // Byte 0 stays zero as the NUL; the size follows, lowest byte first on any machine. 20,000
        // is 0x4E20, so bytes 1 and 2 become 0x20 and 0x4E.
        std::array<std::uint8_t, 9> separator_and_size{};
        for (int b = 0; b < 8; ++b) {
            separator_and_size[static_cast<std::size_t>(b) + 1] =
                static_cast<std::uint8_t>(file.size >> (8 * b));
        }
        EVP_DigestUpdate(outer.get(), file.path.data(), file.path.size());
        EVP_DigestUpdate(outer.get(), separator_and_size.data(), separator_and_size.size());
        EVP_DigestUpdate(outer.get(), contents[i].data(), contents[i].size());
    }
    return encoding::hex_lower(finish(outer.get()));
}

// Gives the raw digest `file_sha256` would give for a file with these bytes, so it can stand among
// the contents passed to `fingerprint_of`.
ContentDigest content_sha256(std::string_view bytes) {
    const Digest ctx = new_sha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish(ctx.get());
}

std::optional<std::string> root_file_system(const std::filesystem::path& root) {
    auto found = fsutil::file_system(roots::followed(root));
    fsutil::answered();
    return found;
}

std::uint64_t total_size(const LocalSaves& saves) {
    std::uint64_t total = 0;
    for (const auto& file : saves.files) {
        // Stops at the largest value instead of wrapping. The room left is found by subtraction,
        // as the sum itself could already have overflowed.
        total = file.size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + file.size;
    }
    return total;
}

// No files gives no value, which differs from a newest time of 0.
std::optional<std::uint64_t> newest_modified_ms(const LocalSaves& saves) {
    std::optional<std::uint64_t> newest;
    for (const auto& file : saves.files) {
        newest = std::max(newest.value_or(0), file.modifiedMs);
    }
    return newest;
}

// `put_back_path` names its records by the first 32 characters of this text, so another form of
// output would leave existing records unfound.
std::string archive_sha256(std::string_view bytes) {
    const Digest ctx = new_sha256();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return encoding::hex_lower(finish(ctx.get()));
}

}  // namespace saves

// Stands outside `saves` because an explicit instantiation must be in a namespace that encloses
// the template's own.
template struct json::RecordCodec<saves::SaveFile>;
