// How a job's status and its running phases show on the page: the state a download-state
// event reports.
#pragma once

#include <optional>

#include "fetch/queue_records.h"
#include "ipc/events.h"

namespace download {

// The state reported when a job takes a status; none when it starts running (its phases
// report that).
std::optional<ipc::DownloadState> download_state_for(JobStatus status);
// The state reported when a running job enters a phase.
ipc::DownloadState download_state_for(ProgressPhase phase);

}  // namespace download
