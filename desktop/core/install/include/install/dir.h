// install::Dir: an open folder descriptor inside a game folder, and the file work the engine
// does through it. Folders are opened with O_NOFOLLOW and walked one segment at a time (or
// with openat2 and RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has it); names are
// renamed and unlinked relative to these descriptors. A game that swaps a folder for a link
// after a check therefore cannot redirect a write, a move or a delete out of its folder: the
// descriptor call fails with ELOOP or ENOTDIR instead.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace install {

class Dir {
  public:
    Dir() = default;
    ~Dir();
    Dir(Dir&& other) noexcept;
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    // Opens an existing folder; a link at its last component is refused (ELOOP).
    static std::expected<Dir, std::error_code> open(const std::filesystem::path& path);

    int fd() const { return fd_; }

    // The folder `rel` ("a/b") beneath this one, never following a link; with `create`,
    // missing folders are made on the way.
    std::expected<Dir, std::error_code> walk(std::string_view rel, bool create = false) const;
    // The folders of each prefix of `rel`, outermost first ("a", "a/b").
    std::expected<std::vector<Dir>, std::error_code> walk_chain(std::string_view rel,
                                                                bool create = false) const;

    // The entry's metadata without following a link; none when it does not exist.
    std::expected<std::optional<struct stat>, std::error_code> stat(std::string_view name) const;
    bool exists(std::string_view name) const;

    std::expected<void, std::error_code> rename(std::string_view from, const Dir& to_dir,
                                                std::string_view to) const;
    std::expected<void, std::error_code> unlink(std::string_view name) const;
    std::expected<void, std::error_code> rmdir(std::string_view name) const;
    // Removes an entry and, for a folder, everything in it, following no link; a missing
    // entry is fine.
    std::expected<void, std::error_code> remove_all(std::string_view name) const;
    std::expected<std::vector<std::string>, std::error_code> list() const;

    // Reads a regular file; a link is refused.
    std::expected<std::string, std::error_code> read(std::string_view name) const;
    // Replaces `name` atomically: "." + name + ".tmp-" + pid beside it, written, flushed,
    // renamed over it, then this folder flushed. On failure the old file stays. What gone
    // writers left at their temporary names goes first (`fsutil::remove_stale_temps`).
    // `crash_prefix` names the crash points of the write in test builds.
    std::expected<void, std::error_code> write_atomic(std::string_view name, std::string_view bytes,
                                                      std::string_view crash_prefix = {}) const;

    std::expected<void, std::error_code> sync() const;
    // Flushes the whole file system that holds this folder.
    std::expected<void, std::error_code> sync_file_system() const;

  private:
    explicit Dir(int fd) : fd_(fd) {}
    std::expected<Dir, std::error_code> child(std::string_view name, bool create) const;

    int fd_ = -1;
};

// The parent part of a relative path ("" for a top-level name) and its last segment.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel);

}  // namespace install
