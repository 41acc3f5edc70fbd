// Push events: the tagged `AppEvent` that core services hand to the event sink, each variant
// written as a compact object whose first key `type` names it and emitted under a fixed event
// name. The update event and the untagged progress of an update download are declared in
// update_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/command_error.h"
#include "ipc/event_sink.h"
#include "ipc/tagged.h"
#include "ipc/update_records.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace ipc {

// The JSON names are matched to these by position in the enumeration below, so a new state must go
// into both lists at the same place.
enum class DownloadState {
    queued,
    downloading,
    verifying,
    installing,
    paused,
    done,
    failed,
    cancelled
};
// Also matched by position to its list of names below.
enum class PlayPhase { launching, running, exited, failed };

// Each event struct has two names: `event`, with a colon, is what it is emitted under and stays
// out of the JSON, while `type`, with a hyphen, is the tag inside the payload. `type` is the first
// member, so aggregate initialisation starts with {} for it.
struct DownloadProgressEvent {
    static constexpr std::string_view event = "download:progress";
    Tag<"download-progress"> type;
    std::string gameSlug;
    std::string buildId;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    std::uint64_t bytesPerSecond = 0;
    bool operator==(const DownloadProgressEvent&) const = default;
};

// Nothing ties `error` to the failed state: a cancelled download can carry a message too.
struct DownloadStateEvent {
    static constexpr std::string_view event = "download:state";
    Tag<"download-state"> type;
    std::string gameSlug;
    std::string buildId;
    DownloadState state = DownloadState::queued;
    std::optional<std::string> error;  // the job error's message, never its code
    bool operator==(const DownloadStateEvent&) const = default;
};

struct AccountStateEvent {
    static constexpr std::string_view event = "account:state";
    Tag<"account-state"> type;
    bool signedIn = false;
    std::optional<std::string> name;
    bool operator==(const AccountStateEvent&) const = default;
};

// `error` is plain text, while `playtimeError` keeps code and message. They are separate members,
// so an event whose `error` is empty can still report unrecorded play time.
struct PlayStateEvent {
    static constexpr std::string_view event = "play:state";
    Tag<"play-state"> type;
    std::string gameSlug;
    PlayPhase state = PlayPhase::launching;
    std::optional<std::string> error;
    std::optional<CommandError> playtimeError;  // only when an exit's play time wasn't recorded
    bool operator==(const PlayStateEvent&) const = default;
};

// Carries no settings, so a listener learns only that something changed.
struct SettingsChangedEvent {
    static constexpr std::string_view event = "settings:changed";
    Tag<"settings-changed"> type;
    bool operator==(const SettingsChangedEvent&) const = default;
};

struct DeepLinkEvent {
    static constexpr std::string_view event = "deep-link:open";
    Tag<"deep-link"> type;
    std::string url;  // exactly as received
    bool operator==(const DeepLinkEvent&) const = default;
};

// The name the page listens to: the variant's `event`, e.g. "download:progress".
std::string_view event_name(const AppEvent& event);

// The compact payload.
std::string event_json(const AppEvent& event);

}  // namespace ipc

// Position decides the name: `cancelled` is the eighth enumerator and takes the eighth string.
// Inserting a state in one list alone would shift the names after it.
template <>
inline constexpr auto json::enumeration<ipc::DownloadState> = json::closed_enum<ipc::DownloadState>(
    "DownloadState",
    {"queued", "downloading", "verifying", "installing", "paused", "done", "failed", "cancelled"});

template <>
inline constexpr auto json::enumeration<ipc::PlayPhase> =
    json::closed_enum<ipc::PlayPhase>("PlayPhase", {"launching", "running", "exited", "failed"});

// Keys are written in the order listed here, which is what puts `type` first. A required key that
// is missing makes reading fail, with a message such as "missing field `url`".
template <>
inline constexpr auto json::record<ipc::DownloadProgressEvent> =
    json::Record{"DownloadProgressEvent",
                 json::required("type", &ipc::DownloadProgressEvent::type),
                 json::required("gameSlug", &ipc::DownloadProgressEvent::gameSlug),
                 json::required("buildId", &ipc::DownloadProgressEvent::buildId),
                 json::required("bytesDone", &ipc::DownloadProgressEvent::bytesDone),
                 json::required("bytesTotal", &ipc::DownloadProgressEvent::bytesTotal),
                 json::required("bytesPerSecond", &ipc::DownloadProgressEvent::bytesPerSecond)};

// An empty optional is still written, as "error":null.
template <>
inline constexpr auto json::record<ipc::DownloadStateEvent> =
    json::Record{"DownloadStateEvent",
                 json::required("type", &ipc::DownloadStateEvent::type),
                 json::required("gameSlug", &ipc::DownloadStateEvent::gameSlug),
                 json::required("buildId", &ipc::DownloadStateEvent::buildId),
                 json::required("state", &ipc::DownloadStateEvent::state),
                 json::optional("error", &ipc::DownloadStateEvent::error)};

// Reading accepts an object without `name` and leaves the member empty, but `signedIn` must be
// there.
template <>
inline constexpr auto json::record<ipc::AccountStateEvent> =
    json::Record{"AccountStateEvent", json::required("type", &ipc::AccountStateEvent::type),
                 json::required("signedIn", &ipc::AccountStateEvent::signedIn),
                 json::optional("name", &ipc::AccountStateEvent::name)};

// The two optionals differ when empty: `error` is written as null, while omit_none drops the
// `playtimeError` key.
template <>
inline constexpr auto json::record<ipc::PlayStateEvent> = json::Record{
    "PlayStateEvent",
    json::required("type", &ipc::PlayStateEvent::type),
    json::required("gameSlug", &ipc::PlayStateEvent::gameSlug),
    json::required("state", &ipc::PlayStateEvent::state),
    json::optional("error", &ipc::PlayStateEvent::error),
    json::optional("playtimeError", &ipc::PlayStateEvent::playtimeError, json::omit_none)};

template <>
inline constexpr auto json::record<ipc::SettingsChangedEvent> =
    json::Record{"SettingsChangedEvent", json::required("type", &ipc::SettingsChangedEvent::type)};

template <>
inline constexpr auto json::record<ipc::DeepLinkEvent> =
    json::Record{"DeepLinkEvent", json::required("type", &ipc::DeepLinkEvent::type),
                 json::required("url", &ipc::DeepLinkEvent::url)};

// Picks the variant from the `type` key when reading. The string is the name used in error
// messages, as in "internally tagged enum AppEvent".
template <>
struct json::Codec<ipc::AppEvent> : ipc::TaggedCodec<ipc::AppEvent, "AppEvent"> {};

// Each record's codec is compiled once, in events.cpp.
extern template struct json::RecordCodec<ipc::DownloadProgressEvent>;
// These declarations keep includers from instantiating the codecs themselves, so each one needs
// its matching definition in events.cpp. The update event has no line here because its record is
// declared in update_records.h.
extern template struct json::RecordCodec<ipc::DownloadStateEvent>;
extern template struct json::RecordCodec<ipc::AccountStateEvent>;
extern template struct json::RecordCodec<ipc::PlayStateEvent>;
extern template struct json::RecordCodec<ipc::SettingsChangedEvent>;
extern template struct json::RecordCodec<ipc::DeepLinkEvent>;
