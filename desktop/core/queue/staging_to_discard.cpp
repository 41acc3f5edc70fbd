// staging-to-discard.json: read once at the start, written at every change and again after a
// write that failed.
#include "queue/staging_to_discard.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "contracts/encoding.h"
#include "files/fsutil.h"
#include "files/stall_watch.h"
#include "json/utf8.h"
#include "library/library_dirs.h"
#include "queue/failures.h"

namespace download {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_file_bytes = 4 << 20;

// The notes at `file`: none when nothing is there, unexpected when what is there isn't a file of
// notes. A link at the name is not followed, nor a pipe waited on.
std::expected<std::optional<QueueFile>, std::error_code> read_notes(const fs::path& file) {
    auto opened = fsutil::open_regular(file, fsutil::Links::refuse);
    if (!opened) {
        if (opened.error() == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        return std::unexpected(opened.error());
    }
    auto text = fsutil::read_all(opened->get(), max_file_bytes);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!json::is_valid_utf8(*text)) {
        return std::unexpected(make_error_code(fsutil::FileErrc::invalid_utf8));
    }
    auto read = read_queue_file(*text);
    if (!read) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return std::move(*read);
}

bool same_note(const Job& a, const Job& b) {
    return a.id == b.id && a.gameSlug == b.gameSlug &&
           library_dirs::same_path(a.library, b.library);
}

}  // namespace

void StagingToDiscard::load() {
    auto read = read_notes(file_);
    if (read && !*read) {
        return;
    }
    bool all_notes = read.has_value();
    if (read) {
        for (auto& job : (*read)->jobs) {
            // The game's name as an enqueue checks it: the staging is `{library}/{slug}`'s.
            if (!encoding::is_valid_slug(job.gameSlug)) {
                all_notes = false;
                continue;
            }
            jobs_.push_back(std::move(job));
        }
    }
    if (!all_notes) {
        fsutil::take_aside(file_);
        write();
    }
}

void StagingToDiscard::note(const Job& job) {
    const auto found = std::ranges::find_if(jobs_, [&](const Job& n) { return same_note(n, job); });
    if (found != jobs_.end()) {
        *found = job;
    } else {
        jobs_.push_back(job);
    }
    write();
}

bool StagingToDiscard::contains(const Job& job) const {
    return std::ranges::any_of(jobs_, [&](const Job& noted) { return same_note(noted, job); });
}

void StagingToDiscard::drop(const Job& job) {
    if (std::erase_if(jobs_, [&](const Job& noted) { return same_note(noted, job); }) > 0) {
        write();
    }
}

void StagingToDiscard::drop_game(const std::string& slug, const fs::path& library) {
    if (std::erase_if(jobs_, [&](const Job& noted) {
            return noted.gameSlug == slug && library_dirs::same_path(noted.library, library);
        }) > 0) {
        write();
    }
}

void StagingToDiscard::write_unwritten() {
    if (unwritten_) {
        write();
    }
}

std::optional<std::string> StagingToDiscard::unwritten() const {
    return unwritten_ ? std::optional(unwritten_->message()) : std::nullopt;
}

void StagingToDiscard::write() {
    if (closed_) {
        return;
    }
    auto failed = [this](std::string_view reason) {
        unwritten_ =
            core::CoreError::from(queue::failures::notes_not_saved, {file_.string(), reason});
    };
    if (jobs_.empty()) {
        if (fsutil::drive_call([this] { return ::unlink(file_.c_str()); }) != 0 &&
            errno != ENOENT) {
            failed(core::CoreError::from_errno(errno).message());
            return;
        }
    } else {
        auto text = queue_file_text(QueueFile{0, jobs_});
        if (!text) {
            failed(text.error().message());
            return;
        }
        // A failed write keeps the file as it was; the notes stay here until a write works.
        if (auto written = fsutil::write_atomic(file_, *text); !written) {
            failed(core::CoreError::from_io(written.error()).message());
            return;
        }
    }
    unwritten_.reset();
}

}  // namespace download
