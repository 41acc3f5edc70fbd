// The launcher's self-update as the page sees it: the answers of the update commands
// (`UpdateStatus` with its `AvailableUpdate`), the "update:state" event and the untagged
// progress of an update download. Apart from the other answers and events, so the update
// module pays only for its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/launcher_update.h"
#include "ipc/tagged.h"
#include "json/describe.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace ipc {

// How the running launcher was installed, as the update answers name it; in the order of
// update::install::InstallMethod's alternatives, whose texts these are.
enum class InstallMethod { appimage, package_manager, windows_installer, macos_app, unsupported };

struct AvailableUpdate {
    std::string version;
    std::string notes;
    std::string pubDate;
    std::uint64_t size = 0;
    std::string channel;  // a LauncherChannel's text
    bool mandatory = false;
    std::string method;  // an InstallMethod's text
    bool ready = false;  // the package is ready to install
    bool operator==(const AvailableUpdate&) const = default;
};

struct UpdateStatus {
    std::string currentVersion;
    std::string method;  // an InstallMethod's text
    std::optional<AvailableUpdate> available;
    bool operator==(const UpdateStatus&) const = default;
};

enum class UpdateState { checking, up_to_date, available, downloading, ready_to_install, failed };

struct UpdateStateEvent {
    static constexpr std::string_view event = "update:state";
    Tag<"update-state"> type;
    UpdateState state = UpdateState::checking;
    std::optional<std::string> version;
    std::optional<std::string> error;
    bool operator==(const UpdateStateEvent&) const = default;
};

inline constexpr std::string_view update_progress_event = "update:progress";

struct UpdateProgress {
    std::uint64_t done = 0;   // bytes of the package received so far
    std::uint64_t total = 0;  // the package's size
    bool operator==(const UpdateProgress&) const = default;
};

}  // namespace ipc

template <>
inline constexpr auto json::record<ipc::AvailableUpdate> =
    json::Record{"AvailableUpdate",
                 json::required("version", &ipc::AvailableUpdate::version),
                 json::required("notes", &ipc::AvailableUpdate::notes),
                 json::required("pubDate", &ipc::AvailableUpdate::pubDate),
                 json::required("size", &ipc::AvailableUpdate::size),
                 json::required("channel", &ipc::AvailableUpdate::channel),
                 json::required("mandatory", &ipc::AvailableUpdate::mandatory),
                 json::required("method", &ipc::AvailableUpdate::method),
                 json::required("ready", &ipc::AvailableUpdate::ready)};

template <>
inline constexpr auto json::enumeration<ipc::InstallMethod> = json::closed_enum<ipc::InstallMethod>(
    "InstallMethod",
    {"appimage", "package-manager", "windows-installer", "macos-app", "unsupported"});

// The channel and method are written as text, but only ever these texts.
template <>
inline constexpr auto json::described_as<ipc::AvailableUpdate> =
    std::tuple{json::texts_of<contracts::LauncherChannel>(&ipc::AvailableUpdate::channel),
               json::texts_of<ipc::InstallMethod>(&ipc::AvailableUpdate::method)};
template <>
inline constexpr auto json::described_as<ipc::UpdateStatus> =
    std::tuple{json::texts_of<ipc::InstallMethod>(&ipc::UpdateStatus::method)};

template <>
inline constexpr auto json::record<ipc::UpdateStatus> = json::Record{
    "UpdateStatus", json::required("currentVersion", &ipc::UpdateStatus::currentVersion),
    json::required("method", &ipc::UpdateStatus::method),
    json::optional("available", &ipc::UpdateStatus::available)};

template <>
inline constexpr auto json::enumeration<ipc::UpdateState> = json::closed_enum<ipc::UpdateState>(
    "UpdateState",
    {"checking", "up-to-date", "available", "downloading", "ready-to-install", "failed"});

template <>
inline constexpr auto json::record<ipc::UpdateStateEvent> =
    json::Record{"UpdateStateEvent", json::required("type", &ipc::UpdateStateEvent::type),
                 json::required("state", &ipc::UpdateStateEvent::state),
                 json::optional("version", &ipc::UpdateStateEvent::version),
                 json::optional("error", &ipc::UpdateStateEvent::error)};

template <>
inline constexpr auto json::record<ipc::UpdateProgress> =
    json::Record{"UpdateProgress", json::required("done", &ipc::UpdateProgress::done),
                 json::required("total", &ipc::UpdateProgress::total)};

// Each record's codec is compiled once, in update_records.cpp.
extern template struct json::RecordCodec<ipc::AvailableUpdate>;
extern template struct json::RecordCodec<ipc::UpdateStatus>;
extern template struct json::RecordCodec<ipc::UpdateStateEvent>;
extern template struct json::RecordCodec<ipc::UpdateProgress>;
