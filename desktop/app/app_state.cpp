/*
 * Ties the settings store to the event sink: update_settings() runs a change through the store and
 * emits an event only once that has succeeded and changed something.
 */
#include "app/app_state.h"

#include <utility>

namespace tovrin_launcher_lib::state {

// The settings path uses the member data_dir_ because the parameter has been moved from, so
// data_dir_ must be declared before settings_.
AppState::AppState(std::filesystem::path data_dir, std::shared_ptr<ipc::EventSink> events,
                   settings::Settings loaded)
    : data_dir_(std::move(data_dir)),
      events_(std::move(events)),
      settings_(std::make_shared<settings::SettingsStore>(data_dir_ / "settings.json",
                                                          std::move(loaded))) {}

std::expected<settings::Settings, settings::SettingsFileError> AppState::update_settings(
    const std::function<bool(settings::Settings&)>& change,
    settings::SettingsStore::OnFailedSave on_failure) {
    auto updated = settings_->update(change, on_failure);
    if (!updated) {
        return std::unexpected(std::move(updated.error()));
    }
    // An update that succeeds without a change returns the settings silently.
    if (updated->changed) {
        events_->emit(ipc::SettingsChangedEvent{});
    }
    return std::move(updated->settings);
}

}  // namespace tovrin_launcher_lib::state
