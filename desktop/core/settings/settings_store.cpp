#include "settings/settings_store.h"

#include <utility>
#include <variant>

namespace settings {

Settings SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::expected<SettingsStore::Updated, SettingsFileError> SettingsStore::update(
    const std::function<bool(Settings&)>& change, OnFailedSave on_failure) {
    std::lock_guard lock(mutex_);
    Settings copy = current_;
    if (!change(copy)) {
        return Updated{std::move(copy), false};
    }
    // A newer launcher's file keeps what this one cannot read; only its own or an older
    // (or damaged) file is replaced.
    if (auto on_disk = parse(file_); !on_disk && on_disk.error().is<SettingsFileError::Newer>()) {
        if (on_failure == OnFailedSave::keep_change) {
            current_ = std::move(copy);
        }
        return std::unexpected(std::move(on_disk.error()));
    }
    if (auto saved = save(copy, file_); !saved) {
        if (on_failure == OnFailedSave::keep_change) {
            current_ = std::move(copy);
        }
        return std::unexpected(std::move(saved.error()));
    }
    current_ = copy;
    return Updated{std::move(copy), true};
}

}  // namespace settings
