// Offline mode as the download queue asks for it (`DownloadQueue::Options::offline`), for the
// launcher's queue and the engine driver's alike: settings.json's `offlineMode` as the settings
// store answers at each ask. The switch saves it there before it takes effect.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "fetch/queue_records.h"

namespace settings {
class SettingsStore;
}  // namespace settings

namespace offline::account {

// The offline-mode reason while the store holds offline mode on; none otherwise.
std::function<std::optional<download::JobError>()> queue_offline_reason(
    std::shared_ptr<const settings::SettingsStore> settings);

}  // namespace offline::account
