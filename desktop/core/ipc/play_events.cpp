#include "ipc/play_events.h"

#include <array>

#include "json/codec.h"
#include "json/record_codec.h"

namespace ipc {

std::string_view play_event_name(const PlayEvent& event) {
    static constexpr std::array<std::string_view, std::variant_size_v<PlayEvent>> names{
        "play:state", "play:saves", "play:save-conflict", "play:session"};
    return names[event.index()];
}

std::string play_event_json(const PlayEvent& event) {
    return std::visit([](const auto& payload) { return json::write(payload); }, event);
}

AppEvent to_app_event(const PlayStatePayload& payload) {
    return PlayStateEvent{{}, payload.gameSlug, payload.state, payload.error};
}

}  // namespace ipc

// The codecs of the records of play_events.h, compiled once for all their users.
template struct json::RecordCodec<ipc::PlayStatePayload>;
template struct json::RecordCodec<ipc::PlaySavesPayload>;
template struct json::RecordCodec<ipc::PlaySaveConflictPayload>;
template struct json::RecordCodec<ipc::PlaySessionPayload>;
