// The records of the local files, the settings store and the page, and the settings command:
// `tovrin-inspect settings FILE` reads a settings file as the launcher does and prints it as
// settings.json would be written, or the reason it cannot be used.
#include <iostream>
#include <string>

#include "commands.h"
#include "ipc/command_error.h"
#include "ipc/events.h"
#include "ipc/play_events.h"
#include "ipc/results.h"
#include "record_registry.h"
#include "settings/account_settings.h"
#include "settings/launch_options.h"
#include "settings/settings.h"
#include "settings/update_settings.h"
#include "state/cache_records.h"
#include "state/install_records.h"
#include "state/play_records.h"
#include "state/queue_records.h"
#include "state/save_records.h"

void register_local_records(inspect::RecordRegistry& registry) {
    // settings.json and the records kept in it
    registry.add<settings::Settings>("Settings");
    registry.add<settings::Theme>("Theme");
    registry.add<settings::Channel>("Channel");
    registry.add<settings::AccountSettings>("AccountSettings");
    registry.add<settings::LaunchOptions>("LaunchOptions");
    registry.add<settings::UpdateSettings>("UpdateSettings");
    // local files
    registry.add<state::QueueFile>("QueueFile");
    registry.add<state::Job>("Job");
    registry.add<state::JobKind>("JobKind");
    registry.add<state::JobStatus>("JobStatus");
    registry.add<state::JobError>("JobError");
    registry.add<state::ProgressSnapshot>("ProgressSnapshot");
    registry.add<state::ProgressPhase>("ProgressPhase");
    registry.add<state::InstalledState>("InstalledState");
    registry.add<state::Journal>("Journal");
    registry.add<state::SwapOp>("SwapOp");
    registry.add<state::Entry>("Entry");
    registry.add<state::CachedNews>("CachedNews");
    registry.add<state::Session>("Session");
    registry.add<state::StoreFile>("StoreFile");
    registry.add<state::RunningSession>("RunningSession");
    registry.add<state::LocalSession>("LocalSession");
    registry.add<state::ServerTotal>("ServerTotal");
    registry.add<state::SyncState>("SyncState");
    registry.add<state::SaveConflictInfo>("SaveConflictInfo");
    registry.add<state::SaveSide>("SaveSide");
    registry.add<state::SyncPhase>("SyncPhase");
    // command errors and answers
    registry.add<ipc::CommandError>("CommandError");
    registry.add<ipc::Cached<json::Value>>("Cached");
    registry.add<ipc::NewsList>("NewsList");
    registry.add<ipc::NewsItem>("NewsItem");
    registry.add<ipc::AccountStatus>("AccountStatus");
    registry.add<ipc::TokenStoreKind>("TokenStoreKind");
    registry.add<ipc::LibraryFolder>("LibraryFolder");
    registry.add<ipc::InstalledGame>("InstalledGame");
    registry.add<ipc::RunningGame>("RunningGame");
    registry.add<ipc::Backup>("Backup");
    registry.add<ipc::UpdateStatus>("UpdateStatus");
    registry.add<ipc::AvailableUpdate>("AvailableUpdate");
    registry.add<ipc::SyncOutcome>("SyncOutcome");
    registry.add<ipc::LaunchResult>("LaunchResult");
    registry.add<ipc::ConflictResolution>("ConflictResolution");
    // events
    registry.add<ipc::AppEvent>("AppEvent");
    registry.add<ipc::DownloadState>("DownloadState");
    registry.add<ipc::PlayPhase>("PlayPhase");
    registry.add<ipc::UpdateState>("UpdateState");
    registry.add<ipc::UpdateProgress>("UpdateProgress");
    registry.add<ipc::PlayStatePayload>("PlayStatePayload");
    registry.add<ipc::PlaySavesPayload>("PlaySavesPayload");
    registry.add<ipc::PlaySaveConflictPayload>("PlaySaveConflictPayload");
    registry.add<ipc::PlaySessionPayload>("PlaySessionPayload");
}

namespace inspect {

int run_settings(Args args) {
    if (args.size() != 1) {
        std::cerr << "tovrin-inspect: settings takes a FILE\n";
        return 2;
    }
    std::expected<settings::Settings, settings::SettingsFileError> parsed;
    if (args[0] == "-") {
        std::string bytes;
        std::string error;
        if (!read_input(args[0], bytes, error)) {
            std::cerr << "tovrin-inspect: " << error << "\n";
            return 2;
        }
        parsed = settings::parse_text(bytes);
    } else {
        parsed = settings::parse(std::string(args[0]));
    }
    if (!parsed) {
        std::cout << parsed.error().message() << "\n";
        return 1;
    }
    std::cout << settings::file_text(*parsed) << "\n";
    return 0;
}

}  // namespace inspect
