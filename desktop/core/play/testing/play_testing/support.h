// For the play tests: the stand-in game, a clock the test moves, an event recorder, account
// access with scripted answers, a data folder's settings, and waits that always end.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_access/play_access.h"
#include "auth/clock.h"
#include "ipc/play_events.h"
#include "play/play_service.h"
#include "settings/settings_store.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"

namespace play::testing {

#ifdef TOVRIN_TEST_GAME
inline const std::filesystem::path test_game = TOVRIN_TEST_GAME;
#endif

// Notes every event; tests wait for the one they expect.
class RecordingEvents final : public PlayEvents {
  public:
    void emit(const ipc::PlayEvent& event) override {
        {
            const std::lock_guard lock(mutex_);
            names_.emplace_back(ipc::play_event_name(event));
            payloads_.push_back(ipc::play_event_json(event));
        }
        changed_.notify_all();
    }
    std::vector<std::string> names() const {
        const std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<std::string> payloads() const {
        const std::lock_guard lock(mutex_);
        return payloads_;
    }
    // "name payload" lines.
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            out.push_back(names_[i] + " " + payloads_[i]);
        }
        return out;
    }
    // Waits until an event's payload contains `text`; false after `limit`.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& p : payloads_) {
                if (p.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> names_;
    std::vector<std::string> payloads_;
};

// Account access whose answers the test sets; by default offline (no client, fetches fail as
// transient).
class ScriptedAccess final : public PlayAccess {
  public:
    using Library = std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError>;
    std::string device_id() const override { return "device-1"; }
    std::optional<std::string> account_id() const override { return std::nullopt; }
    std::shared_ptr<const api::ApiClient> online_api() const override { return nullptr; }
    std::shared_ptr<const api::ApiClient> online_api_as(
        const std::optional<std::string>&) const override {
        return nullptr;
    }
    Library library() const override {
        if (before_library) {
            before_library();
        }
        const std::lock_guard lock(mutex);
        return library_answer;
    }
    std::expected<ipc::Cached<api::GameDetail>, core::CoreError> game_detail(
        std::string_view) const override {
        return std::unexpected(core::CoreError{"offline-not-cached", "offline", true});
    }
    std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> news(
        std::string_view) const override {
        return std::unexpected(core::CoreError{"offline-not-cached", "offline", true});
    }

    mutable std::mutex mutex;
    Library library_answer =
        std::unexpected(core::CoreError{"offline-not-cached", "offline", true});
    std::function<void()> before_library;
};

// The settings of a data folder that has no settings.json yet: every game's options default.
inline std::shared_ptr<settings::SettingsStore> default_settings(
    const std::filesystem::path& data_dir) {
    return std::make_shared<settings::SettingsStore>(data_dir / "settings.json",
                                                     settings::Settings{});
}

using core::testing::eventually;

// A child process of the test itself, killed and reaped when the test ends.
class OwnChild {
  public:
    explicit OwnChild(pid_t pid) : pid_(pid) {}
    OwnChild(const OwnChild&) = delete;
    OwnChild& operator=(const OwnChild&) = delete;
    ~OwnChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

}  // namespace play::testing
