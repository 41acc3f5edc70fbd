/*
 * Gives each play event its name and its untagged JSON by visiting the variant, so a further
 * payload type needs a static `event`, a record and a codec line below, but no new branch.
 */
#include "ipc/play_events.h"

#include <type_traits>

#include "json/codec.h"
#include "json/record_codec.h"

namespace ipc {

std::string_view play_event_name(const PlayEvent& event) {
    return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::event; }, event);
}

std::string play_event_json(const PlayEvent& event) {
    return std::visit([](const auto& payload) { return json::write(payload); }, event);
}

AppEvent to_app_event(const PlayStatePayload& payload) {
    // The leading braces fill the tag, which has no data; the remaining values follow the order of
    // the event's own fields.
    return PlayStateEvent{
        {}, payload.gameSlug, payload.state, payload.error, payload.playtimeError};
}

}  // namespace ipc

// The codecs of the records of play_events.h, compiled once for all their users.
template struct json::RecordCodec<ipc::PlayStatePayload>;
template struct json::RecordCodec<ipc::PlaySavesPayload>;
template struct json::RecordCodec<ipc::PlaySaveConflictPayload>;
template struct json::RecordCodec<ipc::PlaySessionPayload>;
