// The queue file and job answers as text, and the codecs of the queue records.
#include "fetch/queue_records.h"

#include <span>

#include "json/codec.h"
#include "json/record_codec.h"

namespace download {
namespace {

// Stops at the first job whose path fails and returns that error; an empty list passes.
std::expected<void, fsutil::PathTextError> check_libraries(std::span<const Job> jobs) {
    for (const Job& job : jobs) {
        if (auto checked = fsutil::check_path_text(job.library); !checked) {
            return checked;
        }
    }
    return {};
}

// The jobs come apart from `v`, since `v` may be a file, one job or a list, and the check needs
// only their paths. It runs before the writing, so a refused path yields no partial text.
template <class T>
std::expected<std::string, fsutil::PathTextError> checked_text(std::span<const Job> jobs,
                                                               const T& v, json::Style style) {
    if (auto checked = check_libraries(jobs); !checked) {
        return std::unexpected(checked.error());
    }
    return json::write(v, style);
}

}  // namespace

std::expected<QueueFile, json::Error> read_queue_file(std::string_view text) {
    return json::read<QueueFile>(text);
}

std::expected<std::string, fsutil::PathTextError> queue_file_text(const QueueFile& file) {
    return checked_text(file.jobs, file, json::Style::pretty);
}

std::expected<std::string, fsutil::PathTextError> job_text(const Job& job) {
    // Views the one job as a list of length 1, without copying it.
    return checked_text(std::span(&job, 1), job, json::Style::compact);
}

std::expected<std::string, fsutil::PathTextError> jobs_text(const std::vector<Job>& jobs) {
    return checked_text(jobs, jobs, json::Style::compact);
}

}  // namespace download

// The codecs of the records of queue_records.h, compiled once for all their users.
template struct json::RecordCodec<download::JobError>;
// The definitions that the `extern template` lines of the header rely on; a new record needs a
// line in both places.
template struct json::RecordCodec<download::ProgressSnapshot>;
template struct json::RecordCodec<download::Job>;
template struct json::RecordCodec<download::QueueFile>;
