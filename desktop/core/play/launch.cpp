// The launch pipeline.
#include "play/launch.h"

#include "api/client.h"
#include "common/failures.h"
#include "contracts/encoding.h"
#include "device/device.h"
#include "install/state.h"
#include "json/enumeration.h"
#include "play/failures.h"
#include "play/process.h"
#include "play/sessions.h"
#include "play/spawn.h"
#include "play/watcher.h"
#include "saves/failures.h"
#include "saves/sync.h"

namespace play {
namespace {

using Failure = std::unexpected<core::CoreError>;

struct Checked {
    install::LoadedState installed;
    LaunchPlan plan;
    bool online = false;
};

std::expected<Checked, core::CoreError> check(const PlayService& service, std::string_view slug,
                                              const std::filesystem::path& install_dir,
                                              const settings::LaunchOptions& options,
                                              const contracts::TrustedKeys& keys) {
    auto installed = install::state::read(keys, install_dir, slug);
    if (!installed) {
        if (installed.error().is<download::DownloadError::StateOfOtherGame>()) {
            return Failure(core::CoreError::from(failures::other_game));
        }
        return Failure(
            core::CoreError::from(failures::install_unreadable, {installed.error().message()}));
    }
    if (installed->state.gameSlug != slug) {
        return Failure(core::CoreError::from(failures::other_game));
    }
    auto plan = resolve_launch_paths(install_dir, installed->manifest.launch, options);
    if (!plan) {
        return Failure(std::move(plan.error()));
    }
    Checked checked{*std::move(installed), *std::move(plan), false};
    const std::string_view platform = platform_text(checked.installed.state.platform);
    const auto library = service.access().library();
    if (!library) {
        if (!library.error().transient()) {
            return Failure(library.error());
        }
        return checked;  // the server could not be reached: an offline launch
    }
    if (library->offline) {
        return checked;
    }
    (void)sessions::set_server_total(service.sessions(), library->data.items,
                                     service.clock().now_ms());
    const auto& items = library->data.items;
    const auto entry = std::ranges::find_if(items, [&](const api::LibraryEntry& e) {
        return e.game.id == checked.installed.state.gameId || e.game.slug == slug;
    });
    if (entry == items.end()) {
        return Failure(core::CoreError::from(failures::not_owned));
    }
    if (!channel_allowed(*entry, platform, checked.installed.state.channel)) {
        return Failure(core::CoreError::from(failures::channel_not_allowed));
    }
    checked.online = true;
    return checked;
}

struct SavesResult {
    std::optional<ipc::SyncOutcome> outcome;
    std::optional<ipc::CommandError> error;
};

std::expected<SavesResult, core::CoreError> sync_saves(const PlayService& service,
                                                       std::string_view slug,
                                                       std::string_view platform, bool online,
                                                       const saves::sync::AccountId& account) {
    if (const auto detail = service.access().game_detail(slug)) {
        // Rules the disk refuses are held: the sync below uses them and reports that they
        // aren't stored, so the launch need not say it twice.
        (void)saves::sync::record_rules(service.saves(), slug, detail->data.cloudSaves, platform);
    }
    // The game plays for the account that launched it: the sync takes the game's record for
    // them, and speaks only as them, also when another signs in while it waits for the lock.
    const auto client = online ? service.access().online_api_as(account) : nullptr;
    const auto result = saves::sync::sync(service.saves(), client.get(), slug, account);
    emit_saves(service, slug, ipc::SyncPhase::before_launch, result, account);
    // With its save drive away the game would start a fresh save on the wrong disk, which the
    // push after exit would then take for progress; behind a link to a drive that is gone, or
    // on a share that doesn't answer, it could not save at all. Launched for an account no
    // longer signed in, it would play for nobody's page.
    if (!result && (result.error().code() == saves::failures::root_missing.code ||
                    result.error().code() == saves::failures::root_dangling_link.code ||
                    result.error().code() == saves::failures::root_not_answering.code ||
                    api::is_account_changed(result.error().code()))) {
        return Failure(result.error());
    }
    if (!result) {
        return SavesResult{std::nullopt,
                           ipc::CommandError{result.error().code(), result.error().message()}};
    }
    if (std::holds_alternative<ipc::SyncConflict>(*result)) {
        return Failure(core::CoreError::from(failures::save_conflict));
    }
    return SavesResult{*result, std::nullopt};
}

std::expected<ipc::LaunchResult, core::CoreError> start(const std::shared_ptr<PlayService>& service,
                                                        std::string_view slug,
                                                        const std::filesystem::path& install_dir,
                                                        const settings::LaunchOptions& options,
                                                        const contracts::TrustedKeys& keys) {
    const auto account = service->access().account_id();
    auto checked = check(*service, slug, install_dir, options, keys);
    if (!checked) {
        return Failure(std::move(checked.error()));
    }
    SavesResult saves;
    if (!options.skipCloudSaves) {
        const std::string_view platform = platform_text(checked->installed.state.platform);
        auto synced = sync_saves(*service, slug, platform, checked->online, account);
        if (!synced) {
            return Failure(std::move(synced.error()));
        }
        saves = *std::move(synced);
    }
    // Without the sync before it, the game starts under the sync lock all the same: a push
    // mid-way in its save folder ends first, and one after it finds the game running.
    saves::FifoLock::Guard held;
    if (options.skipCloudSaves) {
        auto hold = saves::sync::hold_for_start(service->saves(), slug);
        if (!hold) {
            return Failure(std::move(hold.error()));
        }
        held = *std::move(hold);
    }
    // The launcher is closing: a game started now would run on unwatched after it has gone.
    if (service->config().stop.stop_requested()) {
        return Failure(core::CoreError::from(failures::closing));
    }
    auto child = spawn(build_command(checked->plan));
    if (!child) {
        return Failure(std::move(child.error()));
    }
    const std::int64_t now = service->clock().now_ms();
    const play::RunningSession session{offline::random_uuid(),
                                       std::string(slug),
                                       checked->installed.state.gameId,
                                       service->access().device_id(),
                                       static_cast<std::uint32_t>(child->pid()),
                                       process::start_time(child->pid()).value_or(0),
                                       now,
                                       now,
                                       options.skipCloudSaves,
                                       account};
    // A session the file cannot take is held by the store and ended from there; the player is
    // told that its play time isn't recorded yet.
    const auto recorded = sessions::start(service->sessions(), session);
    track(service, session, *std::move(child));
    held.release();
    ipc::LaunchResult result{session.id, !checked->online, std::move(saves.outcome),
                             std::move(saves.error), std::nullopt};
    if (!recorded) {
        result.playtimeError =
            ipc::CommandError{recorded.error().code(), recorded.error().message()};
    }
    return result;
}

}  // namespace

std::string_view platform_text(contracts::Platform platform) {
    return json::enum_text(platform);
}

bool channel_allowed(const api::LibraryEntry& entry, std::string_view platform,
                     contracts::GameChannel channel) {
    if (channel == contracts::GameChannel::stable) {
        return true;
    }
    const auto builds = entry.channels.find(std::string(platform));
    return builds != entry.channels.end() &&
           std::ranges::any_of(builds->second,
                               [&](const api::ChannelBuild& b) { return b.channel == channel; });
}

std::expected<ipc::LaunchResult, core::CoreError> launch(
    const std::shared_ptr<PlayService>& service, std::string_view slug,
    const std::filesystem::path& install_dir, const settings::LaunchOptions& options) {
    return launch(service, slug, install_dir, options, install::production_keys());
}

std::expected<ipc::LaunchResult, core::CoreError> launch(
    const std::shared_ptr<PlayService>& service, std::string_view slug,
    const std::filesystem::path& install_dir, const settings::LaunchOptions& options,
    const contracts::TrustedKeys& keys) {
    if (!encoding::is_valid_slug(slug)) {
        return Failure(core::CoreError::from(core::failures::no_such_game));
    }
    if (!service->begin_launch(slug)) {
        return Failure(core::CoreError::from(failures::already_running));
    }
    emit_state(*service, slug, ipc::PlayPhase::launching);
    auto result = start(service, slug, install_dir, options, keys);
    if (!result) {
        service->remove(slug);
        emit_state(*service, slug, ipc::PlayPhase::failed, result.error().message());
    }
    return result;
}

}  // namespace play
