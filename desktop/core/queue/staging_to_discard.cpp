// staging-to-discard.json: read once at the start, written at every change.
#include "queue/staging_to_discard.h"

#include <system_error>

#include "files/fsutil.h"
#include "queue/recovery.h"

namespace download {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_file_bytes = 4 << 20;

}  // namespace

void StagingToDiscard::load() {
    auto text = fsutil::read_text(file_, max_file_bytes);
    if (!text) {
        return;
    }
    auto read = read_queue_file(*text);
    if (!read) {
        return;
    }
    for (auto& job : read->jobs) {
        const std::uint64_t id = job.id;
        jobs_.insert_or_assign(id, std::move(job));
    }
}

void StagingToDiscard::note(const Job& job) {
    jobs_.insert_or_assign(job.id, job);
    write();
}

void StagingToDiscard::drop(std::uint64_t id) {
    if (jobs_.erase(id) > 0) {
        write();
    }
}

void StagingToDiscard::drop_game(const std::string& slug, const fs::path& library) {
    if (std::erase_if(jobs_, [&](const auto& entry) {
            return entry.second.gameSlug == slug && same_spelling(entry.second.library, library);
        }) > 0) {
        write();
    }
}

std::vector<Job> StagingToDiscard::all() const {
    std::vector<Job> out;
    for (const auto& [id, job] : jobs_) {
        out.push_back(job);
    }
    return out;
}

void StagingToDiscard::write() {
    if (closed_) {
        return;
    }
    std::error_code ignored;
    if (jobs_.empty()) {
        fs::remove(file_, ignored);
        return;
    }
    // What can't be written is still in memory, for this run; the next write carries it.
    if (auto text = queue_file_text(QueueFile{0, all()})) {
        fs::create_directories(file_.parent_path(), ignored);
        (void)fsutil::write_atomic(file_, *text);
    }
}

}  // namespace download
