// The written length of each chunk being fetched into a staged file, kept in a small file of
// fixed slots beside the staged files, so that a run after a pause, a quit or a kill resumes a
// partly written chunk with a range instead of fetching it whole again.
//
// A length is recorded only after the bytes it counts were written, so after a kill it never
// counts more than the file holds. After a power cut it may: the resumed chunk is checked by its
// digest over the old bytes and the new, and fetched whole again when it does not match.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files/unique_fd.h"

namespace download::fetch {

// One chunk's place: the staged file's name in its folder, the chunk's offset and digest.
struct ChunkPlace {
    std::string file;
    std::uint64_t offset = 0;
    std::string digest;
    bool operator==(const ChunkPlace&) const = default;
};

class ResumeLog {
  public:
    static constexpr std::size_t slot_count = 64;
    static constexpr std::size_t slot_size = 256;

    // Opens or creates the log `name` in the open folder `dir` and reads what an earlier run
    // left in it; an unreadable or damaged slot is taken as free. Anything but a regular file
    // with no other name there is refused and left as it is.
    static std::expected<ResumeLog, std::error_code> open(int dir, const std::string& name);

    ResumeLog(ResumeLog&& other) noexcept;
    ResumeLog& operator=(ResumeLog&&) = delete;

    // The length an earlier run recorded for the place (0 when none); the record is kept for
    // this run. Records not adopted before `drop_unadopted` are forgotten.
    std::uint64_t adopt(const ChunkPlace& place);
    void drop_unadopted();

    // A slot that records the place's written length: its adopted record, or a free one; none
    // when every slot is in use (the chunk is then fetched whole by a later run).
    std::optional<std::size_t> claim(const ChunkPlace& place);
    // Records the written length; failures are ignored (the record only saves a download).
    void record(std::size_t slot, const ChunkPlace& place, std::uint64_t written);
    // The chunk is complete, or its bytes were thrown away: the slot is free again.
    void release(std::size_t slot);
    // The fetch of the place stopped: the slot keeps its record for a later claim.
    void leave(std::size_t slot);

  private:
    struct Entry {
        ChunkPlace place;
        std::uint64_t written = 0;
        bool adopted = false;
    };
    explicit ResumeLog(fsutil::UniqueFd fd) : fd_(std::move(fd)), entries_(slot_count) {}
    void blank(std::size_t slot);

    fsutil::UniqueFd fd_;
    std::mutex mutex_;
    std::vector<std::optional<Entry>> entries_;
    std::vector<bool> in_use_ = std::vector<bool>(slot_count, false);
};

}  // namespace download::fetch
