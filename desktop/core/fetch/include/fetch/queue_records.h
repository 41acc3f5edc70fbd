// Records of the download queue: queue.json (pretty) and the jobs as the page receives them
// (compact). Both forms differ only in whitespace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/enums.h"
#include "files/path_text.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"

namespace download {

// The `json::closed_enum` list further down holds only texts, with no enumerator beside them, so
// the two lists pair up by position. A new or moved kind needs the same edit at the same place
// there, or jobs are written under another kind's name.
enum class JobKind { install, update, repair, uninstall };

// The first three are open (work is left); the others are finished.
enum class JobStatus { queued, running, paused, done, failed, cancelled };

// Names the open states one by one instead of comparing their order, so moving an enumerator can't
// change the answer. A record read back as `running` counts as open, so its work isn't taken for
// finished.
constexpr bool is_open(JobStatus status) {
    return status == JobStatus::queued || status == JobStatus::running ||
           status == JobStatus::paused;
}

// Both members are required on reading: `{"code":"x"}` is refused for its missing `message`.
struct JobError {
    std::string code;  // the download error's kebab-case code
    std::string message;
    bool operator==(const JobError&) const = default;
};

// Paired by position with the texts below, like the other enums here.
enum class ProgressPhase { preparing, downloading, verifying, installing, uninstalling };

struct ProgressSnapshot {
    ProgressPhase phase = ProgressPhase::preparing;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::uint64_t bytesPerSecond = 0;
    // 0 is an estimate too: nothing is left. ProgressTracker leaves it absent while the speed is 0
    // or can't be measured yet.
    std::optional<std::uint64_t> etaSeconds;  // absent: unknown
    bool operator==(const ProgressSnapshot&) const = default;
};

// The member names are also the JSON keys. The last three may be absent or null on reading and are
// written as null when empty; the others must be present.
struct Job {
    std::uint64_t id = 0;
    JobKind kind = JobKind::install;
    std::string gameSlug;
    std::string library;  // absolute path of the library folder, as text
    contracts::GameChannel channel = contracts::GameChannel::stable;
    contracts::Platform platform = contracts::this_platform;
    JobStatus status = JobStatus::queued;
    // Only the empty text stands for "no build": a missing or null `buildId` is refused.
    std::string buildId;  // empty while no build is known
    std::optional<JobError> error;
    std::optional<json::Value> report;  // objects inside come out with their keys sorted
    std::optional<ProgressSnapshot> progress;
    bool operator==(const Job&) const = default;
};

// `nextId` must be in the text, even for an empty queue: `{"jobs":[]}` is an error, not a fresh
// queue that would start numbering from 0.
struct QueueFile {
    std::uint64_t nextId = 0;
    std::vector<Job> jobs;  // in the order they are started
    bool operator==(const QueueFile&) const = default;
};

// Returns the whole queue or an error, never the part of the jobs that could be read.
std::expected<QueueFile, json::Error> read_queue_file(std::string_view text);

// The file form, pretty-printed; refused when a job's library path is not valid UTF-8.
std::expected<std::string, fsutil::PathTextError> queue_file_text(const QueueFile& file);
// The compact answer forms.
std::expected<std::string, fsutil::PathTextError> job_text(const Job& job);
std::expected<std::string, fsutil::PathTextError> jobs_text(const std::vector<Job>& jobs);

}  // namespace download

// This and the specialisations after it stand outside `download`, because a template of `json`
// can't be specialised from inside an unrelated namespace.
template <>
inline constexpr auto json::enumeration<download::JobKind> =
    json::closed_enum<download::JobKind>("JobKind", {"install", "update", "repair", "uninstall"});

// The texts are matched exactly: `Queued` is an unknown variant.
template <>
inline constexpr auto json::enumeration<download::JobStatus> =
    json::closed_enum<download::JobStatus>("JobStatus", {"queued", "running", "paused", "done",
                                                         "failed", "cancelled"});

template <>
inline constexpr auto json::enumeration<download::ProgressPhase> =
    json::closed_enum<download::ProgressPhase>("ProgressPhase",
                                               {"preparing", "downloading", "verifying",
                                                "installing", "uninstalling"});

// Members are written in this order, but an object may give them in another.
template <>
inline constexpr auto json::record<download::JobError> =
    json::Record{"JobError", json::required("code", &download::JobError::code),
                 json::required("message", &download::JobError::message)};

template <>
inline constexpr auto json::record<download::ProgressSnapshot> =
    json::Record{"ProgressSnapshot",
                 json::required("phase", &download::ProgressSnapshot::phase),
                 json::required("bytesDone", &download::ProgressSnapshot::bytesDone),
                 json::required("bytesTotal", &download::ProgressSnapshot::bytesTotal),
                 json::required("bytesPerSecond", &download::ProgressSnapshot::bytesPerSecond),
                 json::optional("etaSeconds", &download::ProgressSnapshot::etaSeconds)};

// This order is the key order of the output and also the element order of the array form, which
// needs all 11 elements, nulls included. Moving or adding a member therefore changes both forms.
template <>
inline constexpr auto json::record<download::Job> =
    json::Record{"Job",
                 json::required("id", &download::Job::id),
                 json::required("kind", &download::Job::kind),
                 json::required("gameSlug", &download::Job::gameSlug),
                 json::required("library", &download::Job::library),
                 json::required("channel", &download::Job::channel),
                 json::required("platform", &download::Job::platform),
                 json::required("status", &download::Job::status),
                 json::required("buildId", &download::Job::buildId),
                 json::optional("error", &download::Job::error),
                 json::optional("report", &download::Job::report),
                 json::optional("progress", &download::Job::progress)};

template <>
inline constexpr auto json::record<download::QueueFile> =
    json::Record{"QueueFile", json::required("nextId", &download::QueueFile::nextId),
                 json::required("jobs", &download::QueueFile::jobs)};

// Each record's codec is compiled once, in queue_records.cpp.
extern template struct json::RecordCodec<download::JobError>;
// These declarations keep including files from instantiating the codecs themselves. Each needs its
// matching definition in queue_records.cpp, or its users fail to link.
extern template struct json::RecordCodec<download::ProgressSnapshot>;
extern template struct json::RecordCodec<download::Job>;
extern template struct json::RecordCodec<download::QueueFile>;
