// AppState: the one shared object through which commands and services reach the data folder,
// the event sink and the settings. Every settings writer goes through `update_settings`, which
// holds the settings lock from copy to replace and pushes "settings:changed" after releasing it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "ipc/events.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace tovrin_launcher_lib::state {

class AppState {
  public:
    AppState(std::filesystem::path data_dir, std::shared_ptr<ipc::EventSink> events,
             settings::Settings loaded);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    ipc::EventSink& events() const { return *events_; }
    std::shared_ptr<ipc::EventSink> shared_events() const { return events_; }

    settings::Settings settings() const { return settings_->snapshot(); }
    // The one settings store; services that change settings share it with the commands.
    std::shared_ptr<settings::SettingsStore> settings_store() const { return settings_; }

    // Lock, copy, change, save, replace, unlock, then push "settings:changed" when `change`
    // changed something (it returns false for nothing to save). Answers the record as saved.
    // `on_failure` as in SettingsStore::update.
    std::expected<settings::Settings, settings::SettingsFileError> update_settings(
        const std::function<bool(settings::Settings&)>& change,
        settings::SettingsStore::OnFailedSave on_failure =
            settings::SettingsStore::OnFailedSave::keep_old);

  private:
    std::filesystem::path data_dir_;
    std::shared_ptr<ipc::EventSink> events_;
    std::shared_ptr<settings::SettingsStore> settings_;
};

}  // namespace tovrin_launcher_lib::state
