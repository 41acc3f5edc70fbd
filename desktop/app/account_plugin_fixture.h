// For the account plugin's tests: the account and settings plugins over a FakeHost whose
// browser can follow the sign-in address, with a clock, a revocation timer and retry waits
// that the test controls, and a token store the test picks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/account_plugin.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/launcher.h"
#include "auth/clock.h"
#include "auth/token_store.h"
#include "files/fsutil.h"
#include "json/json.h"
#include "launcher_fixture.h"
#include "shell/fake_host.h"
#include "shell/test_call.h"
#include "testing/manual_clock.h"
#include "testing/recording_sleeper.h"

namespace shell {
// How a failed expectation shows an answer.
inline void PrintTo(const Reply& reply, std::ostream* out) {
    *out << (reply.ok ? "ok " : "failed ") << reply.json;
}
}  // namespace shell

namespace tovrin_launcher_lib::account_testing {

// Starts at the real time (the ID tokens of a sign-in are checked against it) and then moves
// only when told.
class ManualClock final : public core::testing::ManualClock {
  public:
    ManualClock() : core::testing::ManualClock(core::system_clock()->now_ms()), start_(now_ms()) {}
    // The time it started at.
    std::int64_t start() const { return start_; }
    // `ms` after the start.
    void set_after_start(std::int64_t ms) { set(start_ + ms); }
    // Starts again at the real time: a fixture that first waits for a server calls it before
    // the launcher starts, so the server's tokens are not from the clock's future.
    void restart() {
        start_ = core::system_clock()->now_ms();
        set(start_);
    }

  private:
    std::int64_t start_;
};

// Never sits a limit out: notes the limit, then waits for the work (20 s at most); or, once
// told what to wait for instead, runs that and ends the wait as the limit would.
class RecordingTimer final : public auth::clock::Timer {
  public:
    bool wait(std::future<void>& work, std::chrono::nanoseconds limit) const override;
    // `hook` stands for the time running out.
    void before(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        before_ = std::move(hook);
    }
    std::vector<std::chrono::nanoseconds> limits() const {
        std::lock_guard lock(mutex_);
        return limits_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::nanoseconds> limits_;
    std::function<void()> before_;
};

// A host whose browser, when `follow` is on, fetches the opened address with curl and follows
// its redirect to the loopback listener, as the user's browser would.
class BrowsingHost final : public shell::FakeHost {
  public:
    ~BrowsingHost() override;
    void follow_with(std::string ca_file) {
        std::lock_guard lock(mutex_);
        ca_file_ = std::move(ca_file);
    }
    std::expected<void, std::string> open_uri(const std::string& uri) override;

  private:
    std::mutex mutex_;
    std::string ca_file_;
    std::vector<std::thread> browsers_;
};

// The account and settings plugins with the real start-up, in a temporary data folder.
struct AccountLauncher {
    DataHome home;
    BrowsingHost host;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingTimer> timer = std::make_shared<RecordingTimer>();
    std::shared_ptr<core::testing::RecordingSleeper> sleeper =
        std::make_shared<core::testing::RecordingSleeper>();
    // The token store each start of the service gets; an encrypted file in the data folder
    // when none is set. Counts the starts.
    std::shared_ptr<auth::store::TokenStore> store;
    std::atomic<int> starts{0};
    // The product's choice of store (the keychain when it works) in place of the above.
    bool product_store = false;
    std::unique_ptr<shell::App> app;  // last: goes first

    // Writes settings.json first when given; then builds the app and, with `ready`, runs its
    // setup step (AppState) and listens to the account's events.
    void start(std::optional<std::string> settings_file = std::nullopt, bool ready = true);

    shell::Reply call(std::string_view command, std::string_view args = "{}") {
        return shell::call(*app, "plugin:account|" + std::string(command), args);
    }

    // The payloads of "account:state" and "settings:changed", in the order pushed.
    std::vector<std::string> events() const;
};

// The reply's JSON as a value; a failed expectation when it is not JSON.
inline json::Value parsed(const shell::Reply& reply) {
    auto value = json::parse(reply.json);
    EXPECT_TRUE(value) << reply.json;
    return value ? std::move(*value) : json::Value();
}

inline shell::Reply failed(std::string_view code, std::string_view message) {
    return shell::Reply::command_error(ipc::CommandError{std::string(code), std::string(message)});
}

inline const std::string signed_out = R"({"type":"account-state","signedIn":false,"name":null})";
inline const std::string alice_in =
    R"({"type":"account-state","signedIn":true,"name":"Alice Example"})";
inline const std::string settings_changed = R"({"type":"settings-changed"})";

}  // namespace tovrin_launcher_lib::account_testing
