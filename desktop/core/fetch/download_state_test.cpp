/*
 * Checks both mappings to the reported download state, one from a job's status and one from its
 * progress phase, each through a table of input and expected output.
 */
#include "fetch/download_state.h"

#include <gtest/gtest.h>

#include <utility>

namespace download {
namespace {

TEST(DownloadState, FromJobStatusAndPhase) {
    using ipc::DownloadState;
    // The running row expects no state at all, which is why the expected values are optional here
    // and plain in the phase table.
    const std::pair<JobStatus, std::optional<DownloadState>> statuses[] = {
        {JobStatus::queued, DownloadState::queued},
        {JobStatus::running, std::nullopt},
        {JobStatus::paused, DownloadState::paused},
        {JobStatus::done, DownloadState::done},
        {JobStatus::failed, DownloadState::failed},
        {JobStatus::cancelled, DownloadState::cancelled},
    };
    for (const auto& [status, expected] : statuses) {
        EXPECT_EQ(download_state_for(status), expected);
    }
    const std::pair<ProgressPhase, DownloadState> phases[] = {
        {ProgressPhase::preparing, DownloadState::downloading},
        {ProgressPhase::downloading, DownloadState::downloading},
        {ProgressPhase::verifying, DownloadState::verifying},
        {ProgressPhase::installing, DownloadState::installing},
        {ProgressPhase::uninstalling, DownloadState::installing},
    };
    // Two pairs of phases share a state, so a phase cannot be recovered from the state reported
    // for it.
    for (const auto& [phase, expected] : phases) {
        EXPECT_EQ(download_state_for(phase), expected);
    }
}

}  // namespace
}  // namespace download
