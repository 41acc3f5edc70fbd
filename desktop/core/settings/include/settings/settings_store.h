// SettingsStore: the settings of one data folder in memory behind one lock, and the one way to
// change them: copy, change, save settings.json, replace, all under the lock, so two writers
// never lose each other's change. A settings.json from a newer launcher is never overwritten.
// The developer drivers, whose file is edited by hand while they run, take a store that reads
// the file again whenever it is asked.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "settings/settings.h"

namespace settings {

class SettingsStore {
  public:
    SettingsStore(std::filesystem::path file, Settings initial)
        : file_(std::move(file)), current_(std::move(initial)) {}

    // A store whose every snapshot and update starts from settings.json as it is at that moment
    // (read as `load_or_default` reads it), not from the record in memory.
    static std::shared_ptr<SettingsStore> following_file(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // A copy of the record in memory.
    Settings snapshot() const;

    struct Updated {
        Settings settings;  // the record as saved (or as it stays when nothing changed)
        bool changed = false;
    };

    // What a failed save does to the record in memory: most writers leave it as it was; the
    // bandwidth limit keeps its new value, which the running downloads already use.
    enum class OnFailedSave { keep_old, keep_change };

    // Runs `change` on a copy; when it returns true, saves the copy and makes it the record in
    // memory. On a failed save the file stays as it was, and so does the record in memory
    // unless `on_failure` keeps the change. The caller pushes its event after this returns,
    // outside the lock.
    std::expected<Updated, SettingsFileError> update(
        const std::function<bool(Settings&)>& change,
        OnFailedSave on_failure = OnFailedSave::keep_old);

  private:
    // With mutex_ held: the record in memory, read again first when the store follows the file.
    Settings& current() const;

    std::filesystem::path file_;
    bool follows_file_ = false;
    mutable std::mutex mutex_;
    mutable Settings current_;
};

}  // namespace settings
