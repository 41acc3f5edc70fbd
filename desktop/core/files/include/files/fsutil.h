// File helpers shared by every local store: the atomic replace through which every local file
// is written, the one way a file is opened and read by name, free-space queries, canonical
// folder comparison and unique stamps.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "files/unique_fd.h"

namespace fsutil {

// Failures that are not operating-system errors, in the io error category of this module.
enum class FileErrc {
    write_zero = 1,    // "failed to write whole buffer"
    invalid_utf8 = 2,  // "stream did not contain valid UTF-8"
    too_large = 3,     // "file is too large"
    // What stood where a regular file was to be read (a folder keeps the system's EISDIR).
    named_pipe = 4,   // "is a named pipe, not a regular file"
    device = 5,       // "is a device, not a regular file"
    socket = 6,       // "is a socket, not a regular file"
    not_regular = 7,  // "is not a regular file"
};
const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

// Who may read a file written by `write_atomic`.
enum class Access {
    standard,    // 0666 before the umask
    owner_only,  // 0600: files that hold secrets
};

// How much of a `write_atomic` must be on disk when it returns.
enum class Flush {
    file_and_folder,  // the new content under its name: both survive a crash of the machine
    file_only,        // the content is whole on disk before it takes the name, but the renaming
                      // may be lost in a crash of the machine (the old file, or none, is back):
                      // for caches, whose entries may go but must never be half-written
};

// Replaces `target` with `bytes` so that a reader sees the old content or the new, never a
// mix: the bytes go to "." + name + ".tmp-" + pid beside the target, are flushed to disk and
// renamed over it, then the folder is flushed (unless `flush` says otherwise). Missing folders
// are created. On failure the temporary file is removed and the old target stays. Writes of
// one target by this process take turns, since they share the temporary name. Temporary files
// of the target that processes now gone left are removed first (`remove_stale_temps`).
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  Access access = Access::standard,
                                                  Flush flush = Flush::file_and_folder);

// Flushes the entries of `folder` (a rename into it, say) to disk. A failure is ignored: what
// was renamed is in place, and the next flush of the folder writes it anyway.
void sync_folder(const std::filesystem::path& folder);

// The name of the temporary file beside `target` (without folder).
std::string temp_file_name(const std::filesystem::path& target);

// Removes, from the open folder `dir_fd`, the regular files at temporary names of `target`
// (`temp_file_name`) whose process is gone: what a writer killed mid-write, or one given up and
// ended later, left there. A live process's name (another launcher at work, or a later process
// with that number), a link and a folder are left alone, and so is every name in a folder of
// more than a few hundred entries, which is not looked through. Each step is a drive call;
// nothing it fails to do is an error.
void remove_stale_temps(int dir_fd, const std::filesystem::path& target);

// True for the errors of `open_regular` that say what stood in a regular file's place.
bool is_not_regular(std::error_code ec);

// True when a write failed for want of room: a full disk, or a used-up quota (a full disk for
// this user). The one failure a player can always act on, by freeing space.
bool is_disk_full(std::error_code ec);

// Whether the last component of a name may be a symbolic link.
enum class Links { follow, refuse };

// Opens a file that the launcher reads by name (in its data folder, a game folder, a save
// folder) whatever stands at that name: the open never waits, so a named pipe without a writer
// cannot hold it, and anything but a regular file is refused with an error that says what was
// found (a folder: EISDIR). The descriptor is back in blocking mode for the reads.
std::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path,
                                                      Links links = Links::follow);
// The same for `name` relative to the open folder `dir_fd`.
std::expected<UniqueFd, std::error_code> open_regular_at(int dir_fd, const std::string& name,
                                                         Links links = Links::follow);

// Reads a whole regular file (`open_regular`) of at most `max_bytes`. Each owner passes a bound
// that fits its file, so a damaged or wrong file (a gigabyte) costs at most that much:
// anything longer is `FileErrc::too_large`, found without reading past the bound.
std::expected<std::string, std::error_code> read_bytes(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes);
// The same for an open descriptor (standard input, say), read from where it stands to its end.
std::expected<std::string, std::error_code> read_all(int fd, std::uint64_t max_bytes);
// Reads a whole file as UTF-8 text; text that is not valid UTF-8 is `FileErrc::invalid_utf8`.
std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes);

struct DiskSpace {
    std::optional<std::uint64_t> available;  // what an unprivileged process may still use
    std::optional<std::uint64_t> total;      // size of the file system
    bool operator==(const DiskSpace&) const = default;
};

// Space of the file system holding `path`, or of the nearest existing ancestor when the path
// does not exist yet.
DiskSpace disk_space(const std::filesystem::path& path);
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

// The resolved absolute path (links, "." and ".." resolved), or `path` unchanged when it
// cannot be resolved or the work it is made for was given up (a drive call, `CallInFlight`).
std::filesystem::path canonicalize_or_keep(const std::filesystem::path& path);

// Takes what stands at `file` aside as "{file}.corrupt" (replacing what an earlier one left
// there), so that a new file can take its name: for a file of the launcher's own that can't be
// read as it. Nothing is followed: a link goes as a link, a folder with what it holds, its links
// not followed either. One drive call, refused once its work was given up. False when it
// couldn't: what stands there stays.
bool take_aside(const std::filesystem::path& file);

// "{nanoseconds since the epoch}-{pid}-{counter}": differs between any two calls of a process.
std::string unique_stamp();

}  // namespace fsutil

template <>
struct std::is_error_code_enum<fsutil::FileErrc> : std::true_type {};
