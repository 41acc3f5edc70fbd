// The records of the local files, the settings store and the page, and the settings command:
// `tovrin-inspect settings FILE` reads a settings file as the launcher does and prints it as
// settings.json would be written, or the reason it cannot be used.
#include <iostream>
#include <string>

#include "auth/session_record.h"
#include "commands.h"
#include "fetch/queue_records.h"
#include "install/records.h"
#include "install/state.h"
#include "ipc/command_error.h"
#include "ipc/events.h"
#include "ipc/play_events.h"
#include "ipc/results.h"
#include "ipc/save_conflict.h"
#include "library/library_dirs.h"
#include "news/cached_news.h"
#include "offline/cache_entry.h"
#include "play/play_service.h"
#include "play/session_records.h"
#include "record_registry.h"
#include "saves/conflicts.h"
#include "saves/sync_state_record.h"
#include "settings/account_settings.h"
#include "settings/launch_options.h"
#include "settings/settings.h"
#include "settings/update_settings.h"

// Each call takes the name from the type's own declaration. All groups fill the registry they are
// given, so a name already taken by another group is not replaced but lands in clashes().
void register_local_records(inspect::RecordRegistry& registry) {
    // settings.json and the records kept in it
    registry.add<settings::Settings>();
    registry.add<settings::Theme>();
    registry.add<settings::Channel>();
    registry.add<settings::AccountSettings>();
    registry.add<settings::LaunchOptions>();
    registry.add<settings::UpdateSettings>();
    // local files
    registry.add<download::QueueFile>();
    registry.add<download::Job>();
    registry.add<download::JobKind>();
    registry.add<download::JobStatus>();
    registry.add<download::JobError>();
    registry.add<download::ProgressSnapshot>();
    registry.add<download::ProgressPhase>();
    registry.add<install::InstalledState>();
    registry.add<install::Journal>();
    registry.add<install::SwapOp>();
    registry.add<offline::Entry>();
    registry.add<news::CachedNews>();
    registry.add<auth::Session>();
    registry.add<play::StoreFile>();
    registry.add<play::RunningSession>();
    registry.add<play::LocalSession>();
    registry.add<play::ServerTotal>();
    registry.add<saves::SyncState>();
    registry.add<ipc::SaveConflictInfo>();
    registry.add<ipc::SaveSide>();
    registry.add<ipc::SyncPhase>();
    // command errors and answers
    registry.add<ipc::CommandError>();
    // An instance of a template, registered under the name its declaration gives. A second
    // instance added the same way would claim that name again, so it would need a name of its own
    // passed to add.
    registry.add<ipc::Cached<json::Value>>();
    registry.add<ipc::NewsList>();
    registry.add<ipc::NewsItem>();
    registry.add<ipc::AccountStatus>();
    registry.add<ipc::TokenStoreKind>();
    registry.add<library_dirs::LibraryFolder>();
    registry.add<install::InstalledGame>();
    registry.add<play::RunningGame>();
    registry.add<ipc::Backup>();
    registry.add<ipc::UpdateStatus>();
    registry.add<ipc::AvailableUpdate>();
    registry.add<ipc::SyncOutcome>();
    registry.add<ipc::LaunchResult>();
    registry.add<saves::sync::ConflictResolution>();
    // events
    registry.add<ipc::AppEvent>();
    registry.add<ipc::DownloadState>();
    registry.add<ipc::PlayPhase>();
    registry.add<ipc::UpdateState>();
    registry.add<ipc::UpdateProgress>();
    registry.add<ipc::PlayStatePayload>();
    registry.add<ipc::PlaySavesPayload>();
    registry.add<ipc::PlaySaveConflictPayload>();
    registry.add<ipc::PlaySessionPayload>();
}

namespace inspect {

// Exits 0 with the settings text or 1 with the reason the settings were refused, both on standard
// output. A wrong argument count, or input that read_input cannot deliver, ends through cannot_run
// instead.
int run_settings(Args args) {
    if (args.size() != 1) {
        return cannot_run("settings takes a FILE");
    }
    // Starts out holding default settings, as a default-made std::expected does; both branches
    // below assign it before it is tested.
    std::expected<settings::Settings, settings::SettingsFileError> parsed;
    // A dash goes through read_input and its bytes to parse_text, while any other argument is
    // handed to settings::parse as a path. So a failed read is reported by cannot_run in the first
    // case, but whatever settings::parse refuses arrives as a SettingsFileError and exits 1.
    if (args[0] == "-") {
        const auto bytes = read_input(args[0]);
        if (!bytes) {
            return cannot_run(bytes.error());
        }
        parsed = settings::parse_text(*bytes);
    } else {
        parsed = settings::parse(std::string(args[0]));
    }
    if (!parsed) {
        // Plain message text, not a JSON object with a code.
        std::cout << parsed.error().message() << "\n";
        return 1;
    }
    // Written from the parsed record rather than echoed from the input, so the output shows what
    // was understood.
    std::cout << settings::file_text(*parsed) << "\n";
    return 0;
}

}  // namespace inspect
