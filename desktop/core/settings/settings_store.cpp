/*
 * Runs each read and change of the settings record under one mutex. An update edits a copy,
 * refuses when the file on disk has a newer schema, saves, and only then replaces the record in
 * memory. The lock is taken before current() is called, because in a following store that call
 * overwrites the record from the file.
 */
#include "settings/settings_store.h"

#include <utility>
#include <variant>

namespace settings {

std::shared_ptr<SettingsStore> SettingsStore::following_file(std::filesystem::path file) {
    auto store = std::make_shared<SettingsStore>(std::move(file), Settings{});
    // Set before the pointer is handed out, so no other thread can see the flag change.
    store->follows_file_ = true;
    return store;
}

Settings& SettingsStore::current() const {
    if (follows_file_) {
        current_ = load_or_default(file_);
    }
    return current_;
}

Settings SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return current();
}

std::expected<SettingsStore::Updated, SettingsFileError> SettingsStore::update(
    const std::function<bool(Settings&)>& change, OnFailedSave on_failure) {
    std::lock_guard lock(mutex_);
    Settings copy = current();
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
    // Copied here rather than moved, because the next line still returns the same record.
    current_ = copy;
    return Updated{std::move(copy), true};
}

}  // namespace settings
