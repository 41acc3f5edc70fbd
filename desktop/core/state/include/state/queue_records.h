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
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "state/path_text.h"

namespace state {

enum class JobKind { install, update, repair, uninstall };

// The first three are open (work is left); the others are finished.
enum class JobStatus { queued, running, paused, done, failed, cancelled };

constexpr bool is_open(JobStatus status) {
    return status == JobStatus::queued || status == JobStatus::running ||
           status == JobStatus::paused;
}

struct JobError {
    std::string code;  // the download error's kebab-case code
    std::string message;
    bool operator==(const JobError&) const = default;
};

enum class ProgressPhase { preparing, downloading, verifying, installing, uninstalling };

struct ProgressSnapshot {
    ProgressPhase phase = ProgressPhase::preparing;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::uint64_t bytesPerSecond = 0;
    std::optional<std::uint64_t> etaSeconds;  // absent: unknown
    bool operator==(const ProgressSnapshot&) const = default;
};

struct Job {
    std::uint64_t id = 0;
    JobKind kind = JobKind::install;
    std::string gameSlug;
    std::string library;  // absolute path of the library folder, as text
    contracts::GameChannel channel = contracts::GameChannel::stable;
    contracts::Platform platform = contracts::this_platform;
    JobStatus status = JobStatus::queued;
    std::string buildId;  // empty while no build is known
    std::optional<JobError> error;
    std::optional<json::Value> report;  // objects inside come out with their keys sorted
    std::optional<ProgressSnapshot> progress;
    bool operator==(const Job&) const = default;
};

struct QueueFile {
    std::uint64_t nextId = 0;
    std::vector<Job> jobs;  // in the order they are started
    bool operator==(const QueueFile&) const = default;
};

std::expected<QueueFile, json::Error> read_queue_file(std::string_view text);

// The file form, pretty-printed; refused when a job's library path is not valid UTF-8.
std::expected<std::string, PathTextError> queue_file_text(const QueueFile& file);
// The compact answer forms.
std::expected<std::string, PathTextError> job_text(const Job& job);
std::expected<std::string, PathTextError> jobs_text(const std::vector<Job>& jobs);

}  // namespace state

template <>
inline constexpr auto json::enumeration<state::JobKind> =
    json::closed_enum<state::JobKind>("JobKind", {"install", "update", "repair", "uninstall"});

template <>
inline constexpr auto json::enumeration<state::JobStatus> = json::closed_enum<state::JobStatus>(
    "JobStatus", {"queued", "running", "paused", "done", "failed", "cancelled"});

template <>
inline constexpr auto json::enumeration<state::ProgressPhase> =
    json::closed_enum<state::ProgressPhase>("ProgressPhase",
                                            {"preparing", "downloading", "verifying", "installing",
                                             "uninstalling"});

template <>
inline constexpr auto json::record<state::JobError> =
    json::Record{"JobError", json::required("code", &state::JobError::code),
                 json::required("message", &state::JobError::message)};

template <>
inline constexpr auto json::record<state::ProgressSnapshot> =
    json::Record{"ProgressSnapshot",
                 json::required("phase", &state::ProgressSnapshot::phase),
                 json::required("bytesDone", &state::ProgressSnapshot::bytesDone),
                 json::required("bytesTotal", &state::ProgressSnapshot::bytesTotal),
                 json::required("bytesPerSecond", &state::ProgressSnapshot::bytesPerSecond),
                 json::optional("etaSeconds", &state::ProgressSnapshot::etaSeconds)};

template <>
inline constexpr auto json::record<state::Job> =
    json::Record{"Job",
                 json::required("id", &state::Job::id),
                 json::required("kind", &state::Job::kind),
                 json::required("gameSlug", &state::Job::gameSlug),
                 json::required("library", &state::Job::library),
                 json::required("channel", &state::Job::channel),
                 json::required("platform", &state::Job::platform),
                 json::required("status", &state::Job::status),
                 json::required("buildId", &state::Job::buildId),
                 json::optional("error", &state::Job::error),
                 json::optional("report", &state::Job::report),
                 json::optional("progress", &state::Job::progress)};

template <>
inline constexpr auto json::record<state::QueueFile> =
    json::Record{"QueueFile", json::required("nextId", &state::QueueFile::nextId),
                 json::required("jobs", &state::QueueFile::jobs)};

// Each record's codec is compiled once, in queue_records.cpp.
extern template struct json::RecordCodec<state::JobError>;
extern template struct json::RecordCodec<state::ProgressSnapshot>;
extern template struct json::RecordCodec<state::Job>;
extern template struct json::RecordCodec<state::QueueFile>;
