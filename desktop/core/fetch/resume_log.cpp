// The resume log: fixed slots of one text line each, "{file} {offset} {digest} {written}" padded
// with blanks, rewritten in place with one positioned write.
#include "fetch/resume_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "files/answer_within.h"
#include "files/fd_io.h"

namespace download::fetch {
namespace {

// Keeps a table of resume entries in memory and mirrors it in a file of equal-sized slots. `open`
// loads the slots that parse; `adopt` then looks up how far a chunk got, and `drop_unadopted`
// frees entries nobody asked for, so it must come after the adopting. A writer claims a slot,
// records progress into it, and ends with `release` to erase the line or `leave` to keep it.
// `mutex_` guards the entries and the in-use flags, while `record` relies on owning its slot.
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be digits: "12x" stops early, "-1" matches nothing, and a number above
    // 64 bits sets `ec`.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '.';
}

// The four fields of a slot, or none for a free or damaged one.
std::optional<std::pair<ChunkPlace, std::uint64_t>> parse_slot(std::string_view slot) {
    // The newline is the last byte written of a slot, so a slot of zero bytes or one cut short
    // fails here.
    if (slot.size() != ResumeLog::slot_size || slot.back() != '\n') {
        return std::nullopt;
    }
    slot.remove_suffix(1);
    while (!slot.empty() && slot.back() == ' ') {
        slot.remove_suffix(1);
    }
    std::vector<std::string_view> fields;
    // Five fields are enough to prove there is one too many. Two blanks in a row yield an empty
    // field, so "a  0 d 5" splits into five and is refused; a blanked slot yields none.
    while (!slot.empty() && fields.size() < 5) {
        const auto blank = slot.find(' ');
        fields.push_back(slot.substr(0, blank));
        slot = blank == std::string_view::npos ? std::string_view() : slot.substr(blank + 1);
    }
    if (fields.size() != 4 || fields[2].size() != 64 || fields[0].empty() ||
        !std::all_of(fields[0].begin(), fields[0].end(), is_name_char) ||
        !std::all_of(fields[2].begin(), fields[2].end(), is_name_char)) {
        return std::nullopt;
    }
    const auto offset = decimal(fields[1]);
    const auto written = decimal(fields[3]);
    if (!offset || !written) {
        return std::nullopt;
    }
    return std::make_pair(ChunkPlace{std::string(fields[0]), *offset, std::string(fields[2])},
                          *written);
}

std::string format_slot(const ChunkPlace& place, std::uint64_t written) {
    std::string line = fmt::format("{} {} {} {}", place.file, place.offset, place.digest, written);
    // Padding to the full width overwrites the old line entirely: when 1000 is replaced by 5, no
    // old digits remain behind it.
    line.resize(ResumeLog::slot_size - 1, ' ');
    line.push_back('\n');
    return line;
}

}  // namespace

std::expected<ResumeLog, std::error_code> ResumeLog::open(int dir, const std::string& name) {
    // There is no O_TRUNC, because the existing slots are what a resume reads. O_NOFOLLOW refuses
    // a symbolic link as the last path component.
    fsutil::UniqueFd fd(fsutil::drive_call([&] {
        return ::openat(dir, name.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    }));
    struct stat st {};
    if (!fd || fsutil::drive_call([&] { return ::fstat(fd.get(), &st); }) != 0) {
        return std::unexpected(fsutil::last_error());
    }
    // Only a log of its own is written: through a hard link the slots would land in the file
    // it shares.
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (st.st_nlink != 1) {
        return std::unexpected(std::make_error_code(std::errc::too_many_links));
    }
    ResumeLog log(std::move(fd));
    std::string slot(slot_size, '\0');
    for (std::size_t s = 0; s < slot_count; ++s) {
        // A new or short file ends the loop here, and the slots not reached count as free.
        if (!fsutil::read_exact_at(log.fd_.get(), slot, s * slot_size)) {
            break;
        }
        if (auto parsed = parse_slot(slot)) {
            log.entries_[s] = Entry{std::move(parsed->first), parsed->second, false};
        }
    }
    return log;
}

// The mutex is not carried over and the source is not locked, so move a log before other threads
// use it.
ResumeLog::ResumeLog(ResumeLog&& other) noexcept
    : fd_(std::move(other.fd_)),
      entries_(std::move(other.entries_)),
      in_use_(std::move(other.in_use_)) {}

// Zero means either an unknown place or one with nothing written. The slot is marked as wanted but
// not claimed.
std::uint64_t ResumeLog::adopt(const ChunkPlace& place) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry && entry->place == place) {
            entry->adopted = true;
            return entry->written;
        }
    }
    return 0;
}

void ResumeLog::drop_unadopted() {
    std::lock_guard lock(mutex_);
    for (std::size_t s = 0; s < slot_count; ++s) {
        // A slot in use is spared even if unadopted, since its owner may be writing to it without
        // the lock.
        if (entries_[s] && !entries_[s]->adopted && !in_use_[s]) {
            blank(s);
        }
    }
}

// The first pass looks for an idle slot that already holds this place, so a resumed chunk
// continues on its old line. Without one, a free slot is taken; none left gives nullopt.
std::optional<std::size_t> ResumeLog::claim(const ChunkPlace& place) {
    std::lock_guard lock(mutex_);
    for (std::size_t s = 0; s < slot_count; ++s) {
        if (!in_use_[s] && entries_[s] && entries_[s]->place == place) {
            in_use_[s] = true;
            return s;
        }
    }
    for (std::size_t s = 0; s < slot_count; ++s) {
        if (!in_use_[s] && !entries_[s]) {
            in_use_[s] = true;
            entries_[s] = Entry{place, 0, true};
            return s;
        }
    }
    return std::nullopt;
}

void ResumeLog::record(std::size_t slot, const ChunkPlace& place, std::uint64_t written) {
    // The slot is this caller's alone between claim and release.
    static_cast<void>(
        fsutil::write_all_at(fd_.get(), format_slot(place, written), slot * slot_size));
}

void ResumeLog::release(std::size_t slot) {
    std::lock_guard lock(mutex_);
    // Blanking comes before the flag is cleared, both under the lock, so the next claimer cannot
    // have its line wiped.
    blank(slot);
    in_use_[slot] = false;
}

void ResumeLog::leave(std::size_t slot) {
    std::lock_guard lock(mutex_);
    in_use_[slot] = false;
}

// The caller holds `mutex_`. A line of blanks parses as no entry, which makes the slot free after
// a restart too.
void ResumeLog::blank(std::size_t slot) {
    entries_[slot].reset();
    std::string line(slot_size - 1, ' ');
    line.push_back('\n');
    static_cast<void>(fsutil::write_all_at(fd_.get(), line, slot * slot_size));
}

}  // namespace download::fetch
