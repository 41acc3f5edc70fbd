// Event names and payloads, and the download states that job changes report.
#include "ipc/events.h"

#include <type_traits>

#include "json/record_codec.h"

namespace ipc {

std::string_view event_name(const AppEvent& event) {
    return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::event; }, event);
}

std::string event_json(const AppEvent& event) {
    return json::write(event);
}

std::optional<DownloadState> download_state_for(state::JobStatus status) {
    switch (status) {
        case state::JobStatus::queued:
            return DownloadState::queued;
        case state::JobStatus::running:
            return std::nullopt;
        case state::JobStatus::paused:
            return DownloadState::paused;
        case state::JobStatus::done:
            return DownloadState::done;
        case state::JobStatus::failed:
            return DownloadState::failed;
        case state::JobStatus::cancelled:
            return DownloadState::cancelled;
    }
    return std::nullopt;
}

DownloadState download_state_for(state::ProgressPhase phase) {
    switch (phase) {
        case state::ProgressPhase::preparing:
        case state::ProgressPhase::downloading:
            return DownloadState::downloading;
        case state::ProgressPhase::verifying:
            return DownloadState::verifying;
        case state::ProgressPhase::installing:
        case state::ProgressPhase::uninstalling:
            return DownloadState::installing;
    }
    return DownloadState::downloading;
}

}  // namespace ipc

// The codecs of the records of events.h, compiled once for all their users.
template struct json::RecordCodec<ipc::DownloadProgressEvent>;
template struct json::RecordCodec<ipc::DownloadStateEvent>;
template struct json::RecordCodec<ipc::AccountStateEvent>;
template struct json::RecordCodec<ipc::PlayStateEvent>;
template struct json::RecordCodec<ipc::UpdateStateEvent>;
template struct json::RecordCodec<ipc::SettingsChangedEvent>;
template struct json::RecordCodec<ipc::DeepLinkEvent>;
template struct json::RecordCodec<ipc::UpdateProgress>;
