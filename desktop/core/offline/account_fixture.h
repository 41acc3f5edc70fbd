// For the account service's tests: a clock the test moves, an event sink that records, and a
// data folder with a stored session for one of the reference server's test accounts.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/clock.h"
#include "auth/session_record.h"
#include "auth/token_store.h"
#include "ipc/events.h"
#include "offline/account_options.h"
#include "testing/manual_clock.h"
#include "testing/recording_sleeper.h"
#include "testing/temp_dir.h"
#include "wire/user.h"

namespace offline::testing {

class RecordingSink final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(ipc::event_name(event)) + " " + ipc::event_json(event));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// 2026-01-01T00:00:00.000Z
inline constexpr std::int64_t start_ms = 1'767'225'600'000;

inline const std::string signed_out_event =
    R"(account:state {"type":"account-state","signedIn":false,"name":null})";
inline const std::string alice_event =
    R"(account:state {"type":"account-state","signedIn":true,"name":"Alice Example"})";

// A session for the reference server's alice, whose fixed token the server takes.
inline std::string alice_session() {
    auth::Session session;
    session.person =
        api::Person{"a11ce000-0000-4000-8000-000000000001", "Alice Example", "alice@example.test"};
    session.clientId = "tovrin-launcher-desktop";
    session.accessToken = "refserver-token-alice";
    session.accessExpiresAt = 4'102'444'800;  // 2100
    return session.serialize();
}

struct AccountKit {
    std::shared_ptr<core::testing::ManualClock> clock =
        std::make_shared<core::testing::ManualClock>(start_ms);
    std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
    std::shared_ptr<core::testing::RecordingSleeper> sleeper =
        std::make_shared<core::testing::RecordingSleeper>();
    std::shared_ptr<auth::store::EncryptedFileStore> store;

    // Options with the kit's clock and sleeper and an encrypted file store in `data`.
    AccountOptions options(const std::filesystem::path& data) {
        store = std::make_shared<auth::store::EncryptedFileStore>(data, "test-machine");
        AccountOptions out;
        out.clock = clock;
        out.sleeper = sleeper;
        out.token_store = [s = store](const std::filesystem::path&) { return s; };
        return out;
    }
};

}  // namespace offline::testing
