// Event names and payloads.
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

}  // namespace ipc

// The codecs of the records of events.h, compiled once for all their users.
template struct json::RecordCodec<ipc::DownloadProgressEvent>;
template struct json::RecordCodec<ipc::DownloadStateEvent>;
template struct json::RecordCodec<ipc::AccountStateEvent>;
template struct json::RecordCodec<ipc::PlayStateEvent>;
template struct json::RecordCodec<ipc::SettingsChangedEvent>;
template struct json::RecordCodec<ipc::DeepLinkEvent>;
