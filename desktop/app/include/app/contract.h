// Every command the page may call, declared once: its plugin, name, how it runs, the record of
// its arguments and the type of its answer. The plugins bind their bodies to these
// declarations; the access list's plugin sets and the page's types are generated from them
// (tovrin-page-contract).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contracts/enums.h"
#include "fetch/queue_records.h"
#include "install/state.h"
#include "ipc/results.h"
#include "ipc/update_records.h"
#include "json/record.h"
#include "json/value.h"
#include "library/library_dirs.h"
#include "play/play_service.h"
#include "play/sessions.h"
#include "saves/conflicts.h"
#include "saves/status.h"
#include "settings/launch_options.h"
#include "settings/settings.h"
#include "settings/update_settings.h"
#include "shell/contract.h"
#include "wire/games.h"
#include "wire/library.h"
#include "wire/news.h"
#include "wire/ownership.h"
#include "wire/page.h"
#include "wire/user.h"

namespace page_contract {

using shell::Command;
using shell::Mode;
using shell::NoArgs;
using shell::Ping;

// ---- argument records ----

struct GameArgs {
    std::string gameSlug;
};
// The same single string as GameArgs under another JSON key: the account commands `game` and
// `claim` read "slug", while the play and downloads commands read "gameSlug". Swapping the two
// records changes what the page must send.
struct SlugArgs {
    std::string slug;
};
struct CursorArgs {
    std::optional<std::string> cursor;
};
// Used by the account plugin's `news`, which is paged through the cursor. The play plugin's `news`
// takes GameArgs, so it has no cursor to pass on.
struct NewsPageArgs {
    std::string slug;
    std::optional<std::string> cursor;
};
struct StatusArgs {
    std::optional<bool> askServer;  // true: ask the server first when it is held unreachable
};
struct OfflineModeArgs {
    // The record below marks `on` as required, so this initializer is only the value before the
    // reader fills it in, not a default the page can rely on.
    bool on = false;
};
struct JobArgs {
    std::uint64_t id = 0;
};
struct MoveJobArgs {
    // Two neighbouring fields of one type: a positional C++ initializer compiles with them
    // swapped. MoveJobArgs{7, 0} names job 7 and position 0. In a JSON object the keys tell them
    // apart.
    std::uint64_t id = 0;
    std::uint64_t position = 0;
};
// Only the slug is required, so {"gameSlug":"ember-trail"} is a complete call. The library and
// channel are then nullopt, and the command's body has to settle both.
struct EnqueueInstallArgs {
    std::string gameSlug;
    std::optional<std::string> library;
    std::optional<contracts::GameChannel> channel;
};
// Unlike an install, an update has no field for a folder, so it belongs with the enqueues that
// name none and may have to wait behind an earlier add of a library.
struct EnqueueUpdateArgs {
    std::string gameSlug;
    std::optional<contracts::GameChannel> channel;
};
struct BandwidthLimitArgs {
    // Absent and 0 reach the body as different values, nullopt and a present 0. Widen before
    // turning this into bytes: 4194304 KiB times 1024 is 4294967296, one more than 32 bits hold.
    std::optional<std::uint32_t> kibPerSecond;
};
struct LibraryPathArgs {
    std::string path;
};
struct ForceStopArgs {
    std::string gameSlug;
    // An argument value built in C++ without this field counts as unconfirmed. The page cannot
    // leave it out, because the record requires it, and so has to state true or false itself.
    bool confirm = false;
};
struct RestoreBackupArgs {
    std::string gameSlug;
    std::string backupId;
};
struct ResolveConflictArgs {
    std::string gameSlug;
    // The initializer keeps the enum from being indeterminate in a default-made value. It does not
    // choose a side for the page: the record requires "resolution", so a call must name one.
    saves::sync::ConflictResolution resolution = saves::sync::ConflictResolution::keep_local;
};
struct MarkNewsReadArgs {
    std::string gameSlug;
    // Three cases reach the body: no list at all (nullopt), an empty list, and a list of ids.
    // Testing only for emptiness after value_or({}) would merge the first two.
    std::optional<std::vector<std::string>> ids;
};
struct LaunchOptionsArgs {
    std::string gameSlug;
    // The whole options record travels, not a list of changes. Options equal to the defaults
    // remove what is kept for the game, so a caller that changes one option has to send the others
    // too.
    settings::LaunchOptions options;
};
struct InstallUpdateArgs {
    // Read the value, not just the presence: {"force":false} gives an optional that holds false,
    // and such an optional is itself true in a condition. value_or(false) treats absent and false
    // alike.
    std::optional<bool> force;
};
struct UpdateSettingsArgs {
    // Typed, unlike the raw value in SettingsArgs: these settings are turned into their C++ record
    // while the arguments are read, before the command's body sees them.
    settings::UpdateSettings settings;
};
// The settings as sent: the body reads them with the settings store's own reader.
struct SettingsArgs {
    // As a plain JSON value, this field puts no demand on the shape of what is sent. Errors inside
    // the settings therefore come up in the body and not while the arguments are read.
    json::Value settings;
};
struct UrlArgs {
    // The record asks only for text. That the text is a URL, and one with an acceptable scheme, is
    // not expressed here and remains a matter for the body of `open_external`.
    std::string url;
};

}  // namespace page_contract

// clang-format off
template <> inline constexpr auto json::record<page_contract::GameArgs> = json::Record{
    "GameArgs", json::required("gameSlug", &page_contract::GameArgs::gameSlug)};
// These specializations stand at global scope because one for `json::record` cannot be written
// inside page_contract, which is why that namespace is closed above and reopened below. They must
// also come before the commands, since a specialization has to be declared before the first use
// that would instantiate the template.
template <> inline constexpr auto json::record<page_contract::SlugArgs> = json::Record{
    "SlugArgs", json::required("slug", &page_contract::SlugArgs::slug)};
// In these records json::optional goes with a std::optional member and json::required with a plain
// one. Keep the pair together when changing a field, so that a left-out key stays distinguishable
// from a sent value.
template <> inline constexpr auto json::record<page_contract::CursorArgs> = json::Record{
    "CursorArgs", json::optional("cursor", &page_contract::CursorArgs::cursor)};
template <> inline constexpr auto json::record<page_contract::NewsPageArgs> = json::Record{
    "NewsPageArgs", json::required("slug", &page_contract::NewsPageArgs::slug),
    json::optional("cursor", &page_contract::NewsPageArgs::cursor)};
// The quoted key is what the page sends; the member pointer only says where the value lands.
// Renaming the C++ member alone leaves the page's calls as they are, while changing the string
// breaks them.
template <> inline constexpr auto json::record<page_contract::StatusArgs> = json::Record{
    "StatusArgs", json::optional("askServer", &page_contract::StatusArgs::askServer)};
template <> inline constexpr auto json::record<page_contract::OfflineModeArgs> = json::Record{
    "OfflineModeArgs", json::required("on", &page_contract::OfflineModeArgs::on)};
template <> inline constexpr auto json::record<page_contract::JobArgs> = json::Record{
    "JobArgs", json::required("id", &page_contract::JobArgs::id)};
template <> inline constexpr auto json::record<page_contract::MoveJobArgs> = json::Record{
    "MoveJobArgs", json::required("id", &page_contract::MoveJobArgs::id),
    json::required("position", &page_contract::MoveJobArgs::position)};
template <> inline constexpr auto json::record<page_contract::EnqueueInstallArgs> = json::Record{
    "EnqueueInstallArgs", json::required("gameSlug", &page_contract::EnqueueInstallArgs::gameSlug),
    json::optional("library", &page_contract::EnqueueInstallArgs::library),
    json::optional("channel", &page_contract::EnqueueInstallArgs::channel)};
template <> inline constexpr auto json::record<page_contract::EnqueueUpdateArgs> = json::Record{
    "EnqueueUpdateArgs", json::required("gameSlug", &page_contract::EnqueueUpdateArgs::gameSlug),
    json::optional("channel", &page_contract::EnqueueUpdateArgs::channel)};
template <> inline constexpr auto json::record<page_contract::BandwidthLimitArgs> = json::Record{
    "BandwidthLimitArgs",
    json::optional("kibPerSecond", &page_contract::BandwidthLimitArgs::kibPerSecond)};
template <> inline constexpr auto json::record<page_contract::LibraryPathArgs> = json::Record{
    "LibraryPathArgs", json::required("path", &page_contract::LibraryPathArgs::path)};
template <> inline constexpr auto json::record<page_contract::ForceStopArgs> = json::Record{
    "ForceStopArgs", json::required("gameSlug", &page_contract::ForceStopArgs::gameSlug),
    json::required("confirm", &page_contract::ForceStopArgs::confirm)};
template <> inline constexpr auto json::record<page_contract::RestoreBackupArgs> = json::Record{
    "RestoreBackupArgs", json::required("gameSlug", &page_contract::RestoreBackupArgs::gameSlug),
    json::required("backupId", &page_contract::RestoreBackupArgs::backupId)};
template <> inline constexpr auto json::record<page_contract::ResolveConflictArgs> = json::Record{
    "ResolveConflictArgs",
    json::required("gameSlug", &page_contract::ResolveConflictArgs::gameSlug),
    json::required("resolution", &page_contract::ResolveConflictArgs::resolution)};
template <> inline constexpr auto json::record<page_contract::MarkNewsReadArgs> = json::Record{
    "MarkNewsReadArgs", json::required("gameSlug", &page_contract::MarkNewsReadArgs::gameSlug),
    json::optional("ids", &page_contract::MarkNewsReadArgs::ids)};
template <> inline constexpr auto json::record<page_contract::LaunchOptionsArgs> = json::Record{
    "LaunchOptionsArgs", json::required("gameSlug", &page_contract::LaunchOptionsArgs::gameSlug),
    json::required("options", &page_contract::LaunchOptionsArgs::options)};
template <> inline constexpr auto json::record<page_contract::InstallUpdateArgs> = json::Record{
    "InstallUpdateArgs", json::optional("force", &page_contract::InstallUpdateArgs::force)};
template <> inline constexpr auto json::record<page_contract::UpdateSettingsArgs> = json::Record{
    "UpdateSettingsArgs", json::required("settings", &page_contract::UpdateSettingsArgs::settings)};
template <> inline constexpr auto json::record<page_contract::SettingsArgs> = json::Record{
    "SettingsArgs", json::required("settings", &page_contract::SettingsArgs::settings)};
template <> inline constexpr auto json::record<page_contract::UrlArgs> = json::Record{
    "UrlArgs", json::required("url", &page_contract::UrlArgs::url)};
// clang-format on

namespace page_contract {

// ---- the commands ----

namespace downloads {
// What may touch a library folder, or waits its turn behind a command that may, or may start the
// queue runs off the command thread. A folder whose drive or share doesn't answer holds up only
// the commands about it: its add or removal, what is sent after them about that folder (an
// install into it, a later add or removal of it), the listings of every folder, and an enqueue
// that names no folder (an install without one, an update, repair or uninstall) sent after an add,
// since the folder being added may hold the game; an install into another folder never waits for
// it. The job list shows what the earlier commands about jobs did.
inline constexpr Command<NoArgs, Ping> ping{"ping", Mode::at_once};
inline constexpr Command<NoArgs, std::vector<::library_dirs::LibraryFolder>> list_libraries{
    "list_libraries", Mode::waiting};
// Adding and removing a folder answer with the same list type as `list_libraries`, so the page can
// show the folders from the answer without a second call.
inline constexpr Command<LibraryPathArgs, std::vector<::library_dirs::LibraryFolder>> add_library{
    "add_library", Mode::waiting};
inline constexpr Command<LibraryPathArgs, std::vector<::library_dirs::LibraryFolder>>
    remove_library{"remove_library", Mode::waiting};
// Waiting does not mean waiting without end: while another process holds the download queue this
// is answered with "starting" and later "queue-busy". `list_libraries` and `installed_games` are
// answered even while the launcher waits for the queue.
inline constexpr Command<NoArgs, std::vector<download::Job>> queue{"queue", Mode::waiting};
inline constexpr Command<EnqueueInstallArgs, download::Job> enqueue_install{"enqueue_install",
                                                                            Mode::waiting};
inline constexpr Command<EnqueueUpdateArgs, download::Job> enqueue_update{"enqueue_update",
                                                                          Mode::waiting};
inline constexpr Command<GameArgs, download::Job> enqueue_repair{"enqueue_repair", Mode::waiting};
inline constexpr Command<GameArgs, download::Job> enqueue_uninstall{"enqueue_uninstall",
                                                                    Mode::waiting};
inline constexpr Command<JobArgs, void> pause{"pause", Mode::waiting};
inline constexpr Command<JobArgs, void> resume{"resume", Mode::waiting};
inline constexpr Command<JobArgs, void> cancel{"cancel", Mode::waiting};
inline constexpr Command<MoveJobArgs, void> move_job{"move_job", Mode::waiting};
inline constexpr Command<BandwidthLimitArgs, void> set_bandwidth_limit{"set_bandwidth_limit",
                                                                       Mode::waiting};
inline constexpr Command<NoArgs, std::vector<::install::InstalledGame>> installed_games{
    "installed_games", Mode::waiting};

// Declaring a command above is not enough: only what is listed here is visited by `for_each` and
// so reaches `identifiers()`. The first entry is the plugin's name, which becomes the prefix, as
// in "plugin:downloads|queue".
inline constexpr shell::PluginContract plugin{
    "downloads",     ping,           list_libraries,      add_library,       remove_library, queue,
    enqueue_install, enqueue_update, enqueue_repair,      enqueue_uninstall, pause,          resume,
    cancel,          move_job,       set_bandwidth_limit, installed_games};
}  // namespace downloads

namespace account {
inline constexpr Command<NoArgs, Ping> ping{"ping", Mode::at_once};
inline constexpr Command<NoArgs, api::Person> sign_in{"sign_in", Mode::waiting};
// Takes no argument, so it can only mean the sign-in under way. It has to be able to run while
// `sign_in` is still unanswered.
inline constexpr Command<NoArgs, void> cancel_sign_in{"cancel_sign_in", Mode::waiting};
inline constexpr Command<NoArgs, void> sign_out{"sign_out", Mode::waiting};
inline constexpr Command<StatusArgs, ipc::AccountStatus> status{"status", Mode::waiting};
inline constexpr Command<OfflineModeArgs, ipc::AccountStatus> set_offline_mode{"set_offline_mode",
                                                                               Mode::waiting};
// The reads of server data from here to `library` wrap their answer in ipc::Cached. `claim`
// changes something on the server and answers with the bare response, so it has no cached form.
inline constexpr Command<NoArgs, ipc::Cached<api::Me>> me{"me", Mode::waiting};
inline constexpr Command<CursorArgs, ipc::Cached<api::Page<api::GameSummary>>> store_games{
    "store_games", Mode::waiting};
inline constexpr Command<SlugArgs, ipc::Cached<api::GameDetail>> game{"game", Mode::waiting};
inline constexpr Command<NewsPageArgs, ipc::Cached<api::Page<api::NewsPost>>> news{"news",
                                                                                   Mode::waiting};
inline constexpr Command<NoArgs, ipc::Cached<api::LibraryResponse>> library{"library",
                                                                            Mode::waiting};
inline constexpr Command<SlugArgs, api::OwnershipResponse> claim{"claim", Mode::waiting};

inline constexpr shell::PluginContract plugin{
    "account", ping,        sign_in, cancel_sign_in, sign_out, status, set_offline_mode,
    me,        store_games, game,    news,           library,  claim};
}  // namespace account

namespace play {
inline constexpr Command<NoArgs, Ping> ping{"ping", Mode::at_once};
inline constexpr Command<GameArgs, ipc::LaunchResult> launch{"launch", Mode::waiting};
// The leading :: is needed: inside page_contract::play a bare `play` finds this namespace, not the
// global one that holds RunningGame.
inline constexpr Command<NoArgs, std::vector<::play::RunningGame>> running{"running",
                                                                           Mode::waiting};
inline constexpr Command<ForceStopArgs, void> force_stop{"force_stop", Mode::waiting};
// `settings` means the global namespace here only because page_contract::settings is not yet
// declared at this point. Moving that block above this one would make the lookup find it instead
// and fail. Being at_once, the command runs on the command thread, so its body must stay short.
inline constexpr Command<GameArgs, settings::LaunchOptions> get_launch_options{"get_launch_options",
                                                                               Mode::at_once};
// An object only: the record's array form would read `[]` as the defaults, which remove the
// game's options.
inline constexpr Command<LaunchOptionsArgs, settings::LaunchOptions> set_launch_options{
    "set_launch_options", Mode::at_once, shell::RecordForm::object_only};
inline constexpr Command<GameArgs, ::play::PlaytimeSummary> playtime{"playtime", Mode::waiting};
inline constexpr Command<GameArgs, saves::SavesStatus> saves_status{"saves_status", Mode::waiting};
// The conflict dialog's sides as they are when it opens (this computer's looked at again).
inline constexpr Command<GameArgs, std::optional<ipc::SaveConflictInfo>> save_conflict{
    "save_conflict", Mode::waiting};
inline constexpr Command<ResolveConflictArgs, ipc::SyncOutcome> resolve_conflict{"resolve_conflict",
                                                                                 Mode::waiting};
inline constexpr Command<GameArgs, std::vector<ipc::Backup>> save_backups{"save_backups",
                                                                          Mode::waiting};
inline constexpr Command<RestoreBackupArgs, std::optional<ipc::Backup>> restore_backup{
    "restore_backup", Mode::waiting};
// Shares its name with the account plugin's command. The namespaces keep the constants apart, and
// the plugin prefix keeps the identifiers apart: "plugin:play|news" and "plugin:account|news".
inline constexpr Command<GameArgs, ipc::NewsList> news{"news", Mode::waiting};
inline constexpr Command<MarkNewsReadArgs, std::uint64_t> mark_news_read{"mark_news_read",
                                                                         Mode::waiting};

inline constexpr shell::PluginContract plugin{"play",
                                              ping,
                                              launch,
                                              running,
                                              force_stop,
                                              get_launch_options,
                                              set_launch_options,
                                              playtime,
                                              saves_status,
                                              save_conflict,
                                              resolve_conflict,
                                              save_backups,
                                              restore_backup,
                                              news,
                                              mark_news_read};
}  // namespace play

namespace update {
inline constexpr Command<NoArgs, Ping> ping{"ping", Mode::at_once};
inline constexpr Command<NoArgs, ipc::UpdateStatus> update_status{"update_status", Mode::at_once};
// The optional lets a check answer that there is no update. `download_update` has no such value in
// its answer type, so having nothing to download can only be reported there as an error.
inline constexpr Command<NoArgs, std::optional<ipc::AvailableUpdate>> check_update{"check_update",
                                                                                   Mode::waiting};
inline constexpr Command<NoArgs, ipc::AvailableUpdate> download_update{"download_update",
                                                                       Mode::waiting};
inline constexpr Command<InstallUpdateArgs, void> install_and_restart{"install_and_restart",
                                                                      Mode::waiting};
inline constexpr Command<NoArgs, settings::UpdateSettings> get_update_settings{
    "get_update_settings", Mode::at_once};
inline constexpr Command<UpdateSettingsArgs, settings::UpdateSettings> set_update_settings{
    "set_update_settings", Mode::at_once};

inline constexpr shell::PluginContract plugin{"update",
                                              ping,
                                              update_status,
                                              check_update,
                                              download_update,
                                              install_and_restart,
                                              get_update_settings,
                                              set_update_settings};
}  // namespace update

namespace settings {
inline constexpr Command<NoArgs, Ping> ping{"ping", Mode::at_once};
// Without the leading :: the name would be looked up in page_contract::settings, the namespace
// being declared, which has no Settings type.
inline constexpr Command<NoArgs, ::settings::Settings> get_settings{"get_settings", Mode::at_once};
inline constexpr Command<SettingsArgs, ::settings::Settings> set_settings{"set_settings",
                                                                          Mode::at_once};
inline constexpr Command<NoArgs, std::optional<std::string>> library_dir{"library_dir",
                                                                         Mode::at_once};
inline constexpr Command<UrlArgs, void> open_external{"open_external", Mode::at_once};

inline constexpr shell::PluginContract plugin{"settings",   ping,        get_settings,
                                              set_settings, library_dir, open_external};
}  // namespace settings

// Calls `visit(plugin)` for each plugin's contract, in the order start-up registers them.
template <class Visit>
constexpr void for_each_plugin(Visit&& visit) {
    // Each contract is built from its own list of commands, so the visitor must be generic, like
    // the lambda in `identifiers()`. It is called several times and for that reason is used as an
    // lvalue and not forwarded.
    visit(downloads::plugin);
    visit(account::plugin);
    visit(play::plugin);
    visit(update::plugin);
    visit(settings::plugin);
}

// "plugin:NAME|COMMAND" of every declared command, in declaration order.
inline std::vector<std::string> identifiers() {
    // Runs from "plugin:downloads|ping" to "plugin:settings|open_external". This is not the byte
    // order of context_data::allowed_identifiers, so sort before comparing the two lists.
    std::vector<std::string> out;
    for_each_plugin([&](const auto& plugin) {
        plugin.for_each([&](const auto& command) {
            out.push_back("plugin:" + std::string(plugin.name) + "|" + std::string(command.name));
        });
    });
    return out;
}

}  // namespace page_contract
