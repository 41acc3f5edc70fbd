// The account plugin fixture's members, compiled once for the account plugin's tests.
#include "account_plugin_fixture.h"

#include <sys/wait.h>

#include "testing/curl_browser.h"

namespace tovrin_launcher_lib::account_testing {

// Lets a test drive the account plugin without real time limits or a real browser. start hands the
// fixture's clock, sleeper, timer and token store to the plugin, builds the app and subscribes to
// its events; events later reads them back from the host's page calls. The timer copies its hook
// under the lock but runs it unlocked, so a hook may call the timer's own methods.
bool RecordingTimer::wait(std::future<void>& work, std::chrono::nanoseconds limit) const {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        limits_.push_back(limit);
        hook = before_;
    }
    if (!hook) {
        return work.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    hook();
    return work.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Blocks until every curl started here has exited. Holding the lock while joining cannot deadlock,
// because the threads only call waitpid.
BrowsingHost::~BrowsingHost() {
    std::lock_guard lock(mutex_);
    for (std::thread& browser : browsers_) {
        browser.join();
    }
}

std::expected<void, std::string> BrowsingHost::open_uri(const std::string& uri) {
    auto opened = FakeHost::open_uri(uri);
    std::lock_guard lock(mutex_);
    // An empty CA file means the browser is not followed: the address has gone to FakeHost, and
    // nobody completes the sign-in.
    if (!opened || ca_file_.empty()) {
        return opened;
    }
    auto pid = core::testing::open_in_curl(ca_file_, uri);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    // The thread reaps the child, so open_uri returns at once and no zombie remains.
    browsers_.emplace_back([pid = *pid] { ::waitpid(pid, nullptr, 0); });
    return {};
}

void AccountLauncher::start(std::optional<std::string> settings_file, bool ready) {
    std::filesystem::create_directories(home.app_dir());
    if (settings_file) {
        ASSERT_TRUE(fsutil::write_atomic(home.app_dir() / "settings.json", *settings_file));
    }
    offline::AccountOptions options;
    options.clock = clock;
    options.sleeper = sleeper;
    options.revoke_timer = timer;
    if (!product_store) {
        options.token_store = [this](const std::filesystem::path& dir) {
            // Counted before the store is made, so a start that fails later still counts. With
            // product_store set this factory is not installed and starts stays 0.
            ++starts;
            return store ? store
                         : std::make_shared<auth::store::EncryptedFileStore>(dir, "test-machine");
        };
    }
    shell::AppBuilder builder;
    builder.plugin(commands::account::init(std::move(options)))
        .plugin(commands::settings::init())
        .setup(setup);
    auto built = builder.build(build_app_context({}), host);
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    if (!ready) {
        return;
    }
    ASSERT_TRUE(app->ready());
    // Both subscriptions use handler 1, the callback number that events filters on.
    for (const char* event : {"account:state", "settings:changed"}) {
        ASSERT_TRUE(shell::call(*app, "plugin:event|listen",
                                std::string(R"({"event":")") + event +
                                    R"(","target":{"kind":"Any"},"handler":1})")
                        .ok);
    }
}

std::vector<std::string> AccountLauncher::events() const {
    std::vector<std::string> out;
    for (const auto& call : host.page_calls()) {
        const auto at = call.argument.find(R"("payload":)");
        if (call.callback == 1 && at != std::string::npos) {
            // Skips the 10 characters of the key and drops the closing brace, so the payload must
            // be the last member: {"payload":7} has at = 1 and size 13, giving substr(11, 1), "7".
            out.push_back(call.argument.substr(at + 10, call.argument.size() - at - 11));
        }
    }
    return out;
}

}  // namespace tovrin_launcher_lib::account_testing
