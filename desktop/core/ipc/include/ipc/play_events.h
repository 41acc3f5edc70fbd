// The play service's own events: untagged payloads told apart by their event names. The
// play-state payload is passed on as the tagged AppEvent, so the page always gets the tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/command_error.h"
#include "ipc/events.h"
#include "ipc/results.h"
#include "ipc/save_conflict.h"
#include "json/record.h"
#include "wire/build.h"

namespace ipc {

struct PlayStatePayload {
    static constexpr std::string_view event = "play:state";
    std::string gameSlug;
    PlayPhase state = PlayPhase::launching;
    std::optional<std::string> error;
    // Said only when an exit's session could not be recorded (it is held until it can be).
    std::optional<CommandError> playtimeError;
    bool operator==(const PlayStatePayload&) const = default;
};

struct PlaySavesPayload {
    static constexpr std::string_view event = "play:saves";
    std::string gameSlug;
    SyncPhase phase = SyncPhase::before_launch;
    std::optional<SyncOutcome> outcome;
    std::optional<CommandError> error;  // the two-key object, never a text
    bool operator==(const PlaySavesPayload&) const = default;
};

struct PlaySaveConflictPayload {
    static constexpr std::string_view event = "play:save-conflict";
    std::string gameSlug;
    SaveConflictInfo conflict;
    bool operator==(const PlaySaveConflictPayload&) const = default;
};

struct PlaySessionPayload {
    static constexpr std::string_view event = "play:session";
    std::string gameSlug;
    api::PlaytimeSession session;
    bool operator==(const PlaySessionPayload&) const = default;
};

using PlayEvent =
    std::variant<PlayStatePayload, PlaySavesPayload, PlaySaveConflictPayload, PlaySessionPayload>;

// The payload's `event`: "play:state", "play:saves", "play:save-conflict" or "play:session".
std::string_view play_event_name(const PlayEvent& event);

// The compact payload, without a `type` key.
std::string play_event_json(const PlayEvent& event);

// The tagged form in which a play-state change reaches the page.
AppEvent to_app_event(const PlayStatePayload& payload);

}  // namespace ipc

template <>
inline constexpr auto json::record<ipc::PlayStatePayload> = json::Record{
    "PlayStatePayload", json::required("gameSlug", &ipc::PlayStatePayload::gameSlug),
    json::required("state", &ipc::PlayStatePayload::state),
    json::optional("error", &ipc::PlayStatePayload::error),
    json::optional("playtimeError", &ipc::PlayStatePayload::playtimeError, json::omit_none)};

template <>
inline constexpr auto json::record<ipc::PlaySavesPayload> =
    json::Record{"PlaySavesPayload", json::required("gameSlug", &ipc::PlaySavesPayload::gameSlug),
                 json::required("phase", &ipc::PlaySavesPayload::phase),
                 json::optional("outcome", &ipc::PlaySavesPayload::outcome),
                 json::optional("error", &ipc::PlaySavesPayload::error)};

template <>
inline constexpr auto json::record<ipc::PlaySaveConflictPayload> = json::Record{
    "PlaySaveConflictPayload", json::required("gameSlug", &ipc::PlaySaveConflictPayload::gameSlug),
    json::required("conflict", &ipc::PlaySaveConflictPayload::conflict)};

template <>
inline constexpr auto json::record<ipc::PlaySessionPayload> = json::Record{
    "PlaySessionPayload", json::required("gameSlug", &ipc::PlaySessionPayload::gameSlug),
    json::required("session", &ipc::PlaySessionPayload::session)};

// Each record's codec is compiled once, in play_events.cpp.
extern template struct json::RecordCodec<ipc::PlayStatePayload>;
extern template struct json::RecordCodec<ipc::PlaySavesPayload>;
extern template struct json::RecordCodec<ipc::PlaySaveConflictPayload>;
extern template struct json::RecordCodec<ipc::PlaySessionPayload>;
