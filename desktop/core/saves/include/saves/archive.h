// Save archives: packing a save listing into one ZIP in memory, reading and checking an archive
// completely before anything on disk is touched, and replacing the local save files with the
// files of a checked archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core_error.h"
#include "saves/listing.h"

namespace saves {

inline constexpr std::uint64_t max_archive_bytes = 268'435'456;     // 256 MiB
inline constexpr std::uint64_t max_unpacked_bytes = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t max_entry_name_bytes = 1024;

struct UnpackedFile {
    std::string name;  // checked: relative, '/'-separated, no empty, "." or ".." parts
    std::string data;
    bool operator==(const UnpackedFile&) const = default;
};

// The same files always give the same bytes. Fails with "save-too-large" once the archive
// passes 256 MiB, without reading further, and before reading any when the listed files hold
// more than the 2 GiB that unpack takes.
std::expected<std::string, core::CoreError> pack(const LocalSaves& saves);
// The same with another limit than 256 MiB, so tests can reach it with small files.
std::expected<std::string, core::CoreError> pack_within(const LocalSaves& saves,
                                                        std::uint64_t limit);

// Every entry checked and read; fails as a whole with "save-archive-invalid".
std::expected<std::vector<UnpackedFile>, core::CoreError> unpack(std::string_view archive);

// What a listing of `root` holds once `files` are written there, with nothing else in it that
// the include and exclude patterns keep: those of `files` the patterns keep, in path order, with
// their fingerprint (no file system, no times). A download records this rather than a listing
// after it, so a file that came meanwhile (the game saving) stays a local change.
LocalSaves written_listing(const std::filesystem::path& root, std::span<const std::string> include,
                           std::span<const std::string> exclude,
                           const std::vector<UnpackedFile>& files);

// What a backup taken before replacing `current` with `files` must hold: the listed files and
// every regular file that a new file takes the place of but the listing leaves out (a file the
// patterns skip, one an earlier download wrote whatever they say, one that came since the
// listing). Nothing is changed. A root that isn't there as listed (see `replace_files`) is the
// "save-root-missing" refusal.
std::expected<LocalSaves, core::CoreError> to_back_up(const LocalSaves& current,
                                                      const std::vector<UnpackedFile>& files);

// Settles, once, whether a replace that runs on a helper thread counts when its caller stops
// waiting for it (its drive went silent): the replace says so as it counts its journal aside and
// once that is on disk, the caller once it stops waiting; whichever comes first decides. Shared
// by the two threads.
class ReplaceTurn {
  public:
    // The replace, about to count its journal aside: false when its caller stopped waiting
    // first, and then it doesn't (the journal stays for the recovery, as after a kill).
    bool may_count() { return advance(open, counting); }
    // The replace, its journal counted aside and flushed: true when its new files count; false
    // when its caller stopped waiting meanwhile.
    bool files_count() { return advance(counting, counted); }

    // What the caller found as it stopped waiting: a replace that had not begun counting (it
    // never will), one caught counting its journal aside (it must be put back, also should its
    // thread never run again), or one whose new files count.
    enum class Found { before_counting, counting, counted };
    Found stop_waiting() {
        if (advance(open, abandoned)) {
            return Found::before_counting;
        }
        return advance(counting, abandoned) ? Found::counting : Found::counted;
    }

  private:
    enum State : int { open, counting, counted, abandoned };
    bool advance(State from, State to) {
        int expected = from;
        return state_.compare_exchange_strong(expected, to);
    }
    std::atomic<int> state_{open};
};

// Replaces the listed local files with the unpacked files, all or nothing: the new files are
// written and flushed in a staging folder first (`staging_folder`), and any failure leaves the
// local files as they were ("..., so the local save was kept."). A root that is a link to a
// folder is replaced in that folder, the link left as it is; below it, never writes through a
// link or over anything that is not a regular file; every file written is a plain,
// non-executable file.
// A name that the listing skips as a replace's own (".tovrin-replace…") is refused. Only the
// listed files go: `current` is what the backup taken for the replace holds (`to_back_up`), and
// any other file in a new file's place is a refusal. The root must be as it was listed, judged
// right before anything is done: a folder on the file system it was listed on, or, when it wasn't
// there, still not there and made (folder by folder, never into one that stands there by now) on
// the file system of the folder above it as listed. Otherwise (a drive pulled, or plugged back
// in) the answer is "save-root-missing" and nothing is touched. With `turn`, a replace whose
// caller stopped waiting before its files counted leaves its journal (or, caught counting it
// aside, puts it back once it sees so), and the recovery undoes it, as after a kill before the
// journal went.
std::expected<void, core::CoreError> replace_files(const LocalSaves& current,
                                                   const std::vector<UnpackedFile>& files,
                                                   ReplaceTurn* turn = nullptr);

// Puts back the local files of a replace of `root` that a kill cut short, and removes what a
// replace left in its staging folder, beside the root or inside it. A journal whose names leave
// the root, or a staging folder that no replace leaves, is not acted on: the folder is set aside
// whole under a name of its own (the newest three are kept) and the answer is a failure that says
// where it is kept. Runs before the root is listed for a sync or a status, under the sync lock.
// With `counted_too`, a replace whose caller gave it up before its new files counted (a record in
// the launcher's data says so) is put back also when its journal was already counted aside.
enum class PutBack : bool { as_journaled, counted_too };
std::expected<void, core::CoreError> recover_replace(const std::filesystem::path& root,
                                                     PutBack put_back = PutBack::as_journaled);

// Whether a replace of `root` left a staging folder, beside the root or inside it.
bool replace_staged(const std::filesystem::path& root);

// The staging folder of a replace of `root` (of the folder it leads to, when it is a link):
// beside it, on the same file system, or inside it when the root is a mount of its own, where a
// rename from beside would cross file systems.
std::filesystem::path staging_folder(const std::filesystem::path& root);

}  // namespace saves
