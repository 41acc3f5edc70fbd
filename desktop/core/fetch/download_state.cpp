// The download states that job changes report.
#include "fetch/download_state.h"

namespace download {

// A running job has no single state, so it yields none; the overload for ProgressPhase tells
// downloading, verifying and installing apart.
std::optional<ipc::DownloadState> download_state_for(JobStatus status) {
    switch (status) {
        case JobStatus::queued:
            return ipc::DownloadState::queued;
        case JobStatus::running:
            return std::nullopt;
        case JobStatus::paused:
            return ipc::DownloadState::paused;
        case JobStatus::done:
            return ipc::DownloadState::done;
        case JobStatus::failed:
            return ipc::DownloadState::failed;
        case JobStatus::cancelled:
            return ipc::DownloadState::cancelled;
    }
    // Reached only by a value outside the listed enumerators.
    return std::nullopt;
}

// Folds the phases into fewer states: preparing is reported as downloading, and uninstalling as
// installing.
ipc::DownloadState download_state_for(ProgressPhase phase) {
    switch (phase) {
        case ProgressPhase::preparing:
        case ProgressPhase::downloading:
            return ipc::DownloadState::downloading;
        case ProgressPhase::verifying:
            return ipc::DownloadState::verifying;
        case ProgressPhase::installing:
        case ProgressPhase::uninstalling:
            return ipc::DownloadState::installing;
    }
    // Reached only by a value outside the listed cases, which then counts as downloading.
    return ipc::DownloadState::downloading;
}

}  // namespace download
