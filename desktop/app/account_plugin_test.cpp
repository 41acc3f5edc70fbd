// The account plugin through the shell's fake host over the real account service, without a
// server: the frame, the error table and offline mode.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "account_plugin_fixture.h"
#include "ipc/results.h"
#include "json/json.h"
#include "settings/account_settings.h"

namespace tovrin_launcher_lib {
namespace {

namespace fs = std::filesystem;
using account_testing::AccountLauncher;
using account_testing::failed;
using account_testing::parsed;
using account_testing::settings_changed;
using account_testing::signed_out;

// A store that keeps nothing and cannot delete.
class RefusingStore final : public auth::store::TokenStore {
  public:
    auth::store::TokenStoreKind kind() const override {
        return auth::store::TokenStoreKind::memory;
    }
    // An empty optional inside a success means that nothing is stored, which a caller can tell
    // apart from a load that failed.
    std::expected<std::optional<std::string>, std::string> load() override {
        return std::optional<std::string>();
    }
    std::expected<void, std::string> save(std::string_view) override { return {}; }
    // The one method here that fails. Its text comes back to the page at the end of the
    // token-store message that the sign-out row in ErrorTable expects.
    std::expected<void, std::string> remove() override { return std::unexpected("locked"); }
};

// ---- without a server ----

TEST(AccountPlugin, PingAndFrameTexts) {
    AccountLauncher l;
    l.start();
    // Reply compares the success flag and the JSON text, so key order and spacing count as much as
    // the values.
    EXPECT_EQ(l.call("ping"), (shell::Reply{true, R"({"area":"account","version":"0.1.0"})"}));
    const struct {
        const char* command;
        const char* args;
        // The answer is itself a JSON string, so the raw literals carry the quotation marks that
        // the page receives.
        const char* answer;
    } cases[] = {
        {"set_offline_mode", "{}", R"("command set_offline_mode missing required key on")"},
        {"game", R"({"cursor":null})", R"("command game missing required key slug")"},
        {"claim", "{}", R"("command claim missing required key slug")"},
        {"news", "{}", R"("command news missing required key slug")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(l.call(c.command, c.args), (shell::Reply{false, c.answer})) << c.command;
    }
    // Here the keys are present but hold the wrong type. The news row has a usable slug, so its
    // cursor is what gets refused. Only the start of the message is compared, because the rest
    // depends on the argument parser's wording.
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"set_offline_mode", R"({"on":"yes"})"},
             {"store_games", R"({"cursor":5})"},
             {"news", R"({"slug":"a","cursor":[]})"}}) {
        const shell::Reply reply = l.call(command, args);
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.json.starts_with(R"("invalid args `)")) << reply.json;
    }
    EXPECT_EQ(l.starts, 0);  // refused before the service was needed
    EXPECT_TRUE(l.events().empty());
}

TEST(AccountPlugin, EveryDeclaredCommandHasItsHandler) {
    const std::set<std::string> commands = {
        "ping", "sign_in",     "cancel_sign_in", "sign_out", "status",  "set_offline_mode",
        "me",   "store_games", "game",           "news",     "library", "claim"};
    std::set<std::string> declared;
    const shell::AppContext context = build_app_context({});
    for (const auto& [identifier, entry] : context.access.allowed()) {
        if (identifier.starts_with("plugin:account|")) {
            // The prefix "plugin:account|" is 15 characters long, so "plugin:account|sign_in"
            // leaves "sign_in".
            declared.insert(identifier.substr(15));
        }
    }
    // Comparing whole sets catches both a declared command that is not listed above and a listed
    // one that was never declared. A new command has to be added in both places.
    EXPECT_EQ(declared, commands);
    // Before the setup step no command but ping gets further than its shared state.
    AccountLauncher l;
    l.start(std::nullopt, false);
    for (const std::string& command : commands) {
        const shell::Reply reply = l.call(command);
        // An unknown command would be answered with "not found", so any other refusal shows that a
        // handler exists.
        EXPECT_EQ(reply.json.find("not found"), std::string::npos) << command << ": " << reply.json;
        // Compares two flags: success is expected for ping and a refusal for each of the others.
        EXPECT_EQ(reply.ok, command == "ping") << command << ": " << reply.json;
    }
    EXPECT_EQ(l.starts, 0);
}

// Each row gets a launcher of its own, so nothing carries over between rows. The rows also fix
// which check wins when two apply: signed out and offline, library answers not-signed-in while
// claim answers offline-mode.
TEST(AccountPlugin, ErrorTable) {
    const std::string offline = R"({"schemaVersion":1,"account":{"offlineMode":true}})";
    const struct {
        const char* name;
        std::optional<std::string> settings;
        // Runs before start(), so a row can swap the token store or put something in the data
        // folder before the launcher looks at either.
        std::function<void(AccountLauncher&)> prepare;
        const char* command;
        const char* args;
        shell::Reply answer;
        // The default lets a row leave this out when it expects no events.
        std::vector<std::string> events = {};
    } cases[] = {
        {"game slug", {}, {}, "game", R"({"slug":"Free-game"})", failed("not-found", "Not found.")},
        {"news slug", {}, {}, "news", R"({"slug":"a--b"})", failed("not-found", "Not found.")},
        {"claim slug",
         {},
         {},
         "claim",
         R"({"slug":"free game"})",
         failed("not-found", "Not found.")},
        {"me signed out", {}, {}, "me", "{}", failed("not-signed-in", "You're not signed in.")},
        {"library signed out, offline",
         offline,
         {},
         "library",
         "{}",
         failed("not-signed-in", "You're not signed in.")},
        {"sign-in offline",
         offline,
         {},
         "sign_in",
         "{}",
         failed("offline-mode", "Offline mode is on. Turn it off to do this.")},
        {"claim offline",
         offline,
         {},
         "claim",
         R"({"slug":"free-game"})",
         failed("offline-mode", "Offline mode is on. Turn it off to do this.")},
        {"page offline, not saved",
         offline,
         {},
         "store_games",
         "{}",
         failed("offline-not-cached",
                "You're offline, and this page hasn't been saved on this computer yet.")},
        {"sign-out, store refuses",
         {},
         [](AccountLauncher& l) { l.store = std::make_shared<RefusingStore>(); },
         "sign_out",
         "{}",
         failed("token-store", "Couldn't keep the sign-in on this computer: locked."),
         {signed_out}},
        {"device id unwritable",
         {},
         [](AccountLauncher& l) { fs::create_directories(l.home.app_dir() / "device-id" / "x"); },
         "status",
         "{}",
         shell::Reply{false, ""}},
    };
    for (const auto& c : cases) {
        AccountLauncher l;
        if (c.prepare) {
            c.prepare(l);
        }
        l.start(c.settings);
        const shell::Reply reply = l.call(c.command, c.args);
        // An empty answer marks the device-id row, whose message ends in text from the system, so
        // only its beginning is checked. The failure itself comes from a non-empty directory
        // standing where the device-id file belongs.
        if (c.answer.json.empty()) {
            EXPECT_FALSE(reply.ok) << c.name;
            EXPECT_TRUE(reply.json.starts_with(
                R"({"code":"device-id","message":"Couldn't save this computer's id: )"))
                << c.name << ": " << reply.json;
        } else {
            EXPECT_EQ(reply, c.answer) << c.name;
        }
        // The sign-out row still expects the signed-out event, although the store refused to
        // delete: the error does not hold back the announcement.
        EXPECT_EQ(l.events(), c.events) << c.name;
        EXPECT_TRUE(l.host.opened_uris().empty()) << c.name;
    }
}

TEST(AccountPlugin, OpenerTakesOnlyHttpsAddresses) {
    AccountLauncher l;
    l.start();
    // The last address has the right scheme but no host, so checking the prefix alone would let it
    // through.
    for (const char* refused : {"http://127.0.0.1/idp/authorize", "not a url", "https://"}) {
        EXPECT_EQ(commands::account::open_sign_in_page(*l.app, refused),
                  std::unexpected(std::string("only https links can be opened")))
            << refused;
    }
    EXPECT_TRUE(l.host.opened_uris().empty());
    ASSERT_TRUE(commands::account::open_sign_in_page(*l.app, "https://id.example/a?b=c"));
    // The address reaches the host unchanged, query included, and the refused ones before it left
    // no trace in this list.
    EXPECT_EQ(l.host.opened_uris(), std::vector<std::string>{"https://id.example/a?b=c"});
    // An error from the host is handed back as it is, without a text of the plugin's own around
    // it.
    l.host.fail_open_uri("no browser");
    EXPECT_EQ(commands::account::open_sign_in_page(*l.app, "https://id.example/"),
              std::unexpected(std::string("no browser")));
}

// Builds the exact status reply. The online field is true only when offline mode is off and the
// server is reachable: (l, true, true) gives "online":false beside "serverReachable":true. A
// person other than "null" must be passed as JSON text and turns signedIn to true.
std::string status_json(AccountLauncher& l, bool offline_mode, bool reachable,
                        const std::string& person = "null") {
    // The id is read from the file the launcher wrote, so a reply must match what is on disk.
    // Without a readable file, 36 question marks take its place and the comparison fails visibly.
    const std::string device =
        fsutil::read_bytes(l.home.app_dir() / "device-id", 100).value_or(std::string(36, '?'));
    return R"({"signedIn":)" + std::string(person == "null" ? "false" : "true") + R"(,"person":)" +
           person + R"(,"online":)" + (!offline_mode && reachable ? "true" : "false") +
           R"(,"offlineMode":)" + (offline_mode ? "true" : "false") + R"(,"serverReachable":)" +
           (reachable ? "true" : "false") + R"(,"tokenStore":"encrypted-file","issuer":)" +
           json::write(std::string(settings::default_issuer)) + R"(,"deviceId":")" +
           device.substr(0, 36) + R"("})";
}

TEST(AccountPlugin, StatusOnAFreshStart) {
    AccountLauncher l;
    l.start();
    // The reply is taken first, because status_json() reads the device-id file and the order in
    // which macro arguments are evaluated is not fixed.
    const shell::Reply reply = l.call("status");
    EXPECT_EQ(reply, (shell::Reply{true, status_json(l, false, true)}));
    EXPECT_TRUE(l.events().empty());
}

TEST(AccountPlugin, OfflineModeIsSavedThroughTheOneSettingsUpdate) {
    AccountLauncher l;
    // The theme, the unknown key and the other account field are there to show that changing one
    // value keeps the rest of the file.
    l.start(R"({"schemaVersion":1,"theme":"dark","zUnknown":[1],"account":{"imageCacheMib":7}})");
    const shell::Reply on = l.call("set_offline_mode", R"({"on":true})");
    EXPECT_EQ(on, (shell::Reply{true, status_json(l, true, true)}));
    // Once each, the settings first: the record was replaced before anything was announced.
    EXPECT_EQ(l.events(), (std::vector<std::string>{settings_changed, signed_out}));
    auto file = json::parse(*fsutil::read_bytes(l.home.app_dir() / "settings.json", 1 << 20));
    ASSERT_TRUE(file);
    const json::Value* account = file->find("account");
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(json::write(*account->find("offlineMode")), "true");
    EXPECT_EQ(json::write(*account->find("imageCacheMib")), "7");
    EXPECT_EQ(json::write(*file->find("zUnknown")), "[1]");
    EXPECT_EQ(json::write(*file->find("theme")), R"("dark")");
    // The settings the application holds say the same.
    const json::Value held = parsed(shell::call(*l.app, "plugin:settings|get_settings"));
    EXPECT_EQ(json::write(*held.find("account")->find("offlineMode")), "true");

    // The value already in force is written and announced again.
    fs::remove(l.home.app_dir() / "settings.json");
    // The file was just removed, so it can exist again only if this call wrote it, although
    // offline mode was already on.
    EXPECT_TRUE(l.call("set_offline_mode", R"({"on":true})").ok);
    EXPECT_TRUE(fs::exists(l.home.app_dir() / "settings.json"));
    // Two events from the first call and two from this one.
    EXPECT_EQ(l.events().size(), 4u);

    EXPECT_EQ(l.call("set_offline_mode", R"({"on":false})"),
              (shell::Reply{true, status_json(l, false, true)}));
}

TEST(AccountPlugin, UnsavableOfflineModeChangesNothing) {
    AccountLauncher l;
    l.start();
    EXPECT_TRUE(l.call("status").ok);
    // A non-empty directory under the file's name cannot be replaced by a file, so the save has to
    // fail.
    fs::create_directories(l.home.app_dir() / "settings.json" / "x");
    const shell::Reply reply = l.call("set_offline_mode", R"({"on":true})");
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.json.starts_with(
        R"({"code":"settings","message":"Couldn't save the settings: settings file: )"))
        << reply.json;
    // The failed save must leave the value in memory alone too: offline mode is still reported as
    // off.
    EXPECT_EQ(l.call("status"), (shell::Reply{true, status_json(l, false, true)}));
    EXPECT_TRUE(l.events().empty());
    const json::Value held = parsed(shell::call(*l.app, "plugin:settings|get_settings"));
    EXPECT_EQ(held.find("account"), nullptr);
}

}  // namespace
}  // namespace tovrin_launcher_lib
