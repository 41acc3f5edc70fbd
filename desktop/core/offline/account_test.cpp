/*
 * Drives the account service from assembly over a settings file to fetches, saved pages, cached
 * images and state events. The first group needs just a temporary data folder, while the second
 * starts a reference server process and compares its request counts to tell a network answer from
 * a saved page. Both take their manual clock, recording event sink and session store from an
 * AccountKit. The kit creates its store when its options are taken, so a test that plants a
 * session takes the options first, then saves, then creates the service. Image downloads run in
 * the background, so tests wait for the prefetch before they look at cached images.
 */
#include "offline/account.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "account_fixture.h"
#include "account_source/account_chunk_source.h"
#include "contracts/encoding.h"
#include "json/json.h"
#include "testing/refserver_process.h"
#include "testing/temp_dir.h"

namespace offline {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;
using testing::AccountKit;
using testing::alice_event;
using testing::signed_out_event;
using testing::start_ms;

// Predicts names on disk: the folder of a signed-in person is the hash of their id, and a page
// fetched with a cursor is saved under the hash of its key.
std::string sha(std::string_view text) {
    return encoding::sha256_hex(encoding::as_bytes(text));
}

// Creates the parent folders first, as tests write files before the service has made its data
// folder.
void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
}

// ---- assembly and account state, no server needed ----

class AccountAssembly : public ::testing::Test {
  protected:
    // Taking the options replaces kit_.store with a new store over the same folder, while the
    // clock and the event sink carry over. A test that calls this twice therefore sees the events
    // of both services in one list.
    std::expected<std::shared_ptr<OfflineAccount>, core::CoreError> make() {
        return account::create(data_, kit_.events, kit_.options(data_));
    }
    // Has to run before make(), which reads the file while it assembles the service.
    void settings(std::string_view text) { put(data_ / "settings.json", text); }

    // The order matters: data_ is initialised from dir_, and members are destroyed in reverse, so
    // the temporary folder outlives what was built on it.
    TempDir dir_;
    fs::path data_ = dir_ / "data";
    AccountKit kit_;
};

// With nothing on disk, each setting comes from the defaults and assembly stays quiet: no cache
// folder appears and the page is sent no event.
TEST_F(AccountAssembly, NoSettingsFileGivesEveryDefaultAndNoEvent) {
    auto service = make();
    ASSERT_TRUE(service) << service.error().message();
    const auto& auth = (*service)->auth().config();
    EXPECT_EQ(auth.issuer, settings::default_issuer);
    EXPECT_EQ(auth.client_id, std::string(settings::client_id_placeholder));
    EXPECT_EQ(auth.scopes, std::nullopt);
    EXPECT_EQ(auth.desktop_config_url,
              account::api_base(settings::default_api_url) + "/auth/desktop");
    EXPECT_EQ((*service)->api()->config().base_url, account::api_base(settings::default_api_url));
    // The setting is in MiB and the budget in bytes: 200 MiB is 209,715,200.
    EXPECT_EQ((*service)->image_store().budget, 200ull * 1024 * 1024);
    EXPECT_EQ((*service)->image_store().folder, data_ / "cache" / "images");
    EXPECT_EQ((*service)->page_cache().folder, data_ / "cache");
    EXPECT_FALSE(fs::exists(data_ / "cache"));
    EXPECT_TRUE(kit_.events->lines().empty());

    const auto status = (*service)->status();
    EXPECT_FALSE(status.signedIn);
    EXPECT_EQ(status.person, std::nullopt);
    // No request has been made yet. The service takes the server to be reachable until a contact
    // fails.
    EXPECT_TRUE(status.online);
    EXPECT_TRUE(status.serverReachable);
    EXPECT_FALSE(status.offlineMode);
    EXPECT_EQ(status.tokenStore, ipc::TokenStoreKind::encrypted_file);
    // A UUID in text form is 36 characters, so the comparison ignores whatever follows the id in
    // the file.
    EXPECT_EQ(status.deviceId, read_file(data_ / "device-id").substr(0, 36));
    EXPECT_EQ((*service)->device_id(), (*service)->device_id());
}

// The account entry is taken whole or dropped whole. One value of the wrong type also discards the
// good values next to it, so offlineMode true beside a budget written as the string "200" reads as
// false. Keys that are not known do no harm.
TEST_F(AccountAssembly, AccountEntryReadingRules) {
    // Trailing slashes are cut from the address however many there are. The largest budget shows
    // the conversion to bytes stopping at the top: 17592186044416 MiB is 2^44 * 2^20 = 2^64 bytes,
    // one more than 64 bits hold, so the result is UINT64_MAX and not a wrapped 0.
    const struct {
        std::string account;
        bool offline_mode;
        std::uint64_t budget;
        std::string base;
    } cases[] = {
        {R"({"offlineMode":true})", true, 200ull << 20,
         account::api_base(settings::default_api_url)},
        {R"({"offlineMode":true,"imageCacheMib":"200"})", false, 200ull << 20,
         account::api_base(settings::default_api_url)},
        {R"({"apiUrl":"https://api.example.test//","imageCacheMib":0})", false, 0,
         "https://api.example.test"},
        {R"({"apiUrl":"https://api.example.test/","imageCacheMib":17592186044416})", false,
         UINT64_MAX, "https://api.example.test"},
        {R"({"scopes":null,"unknown":[1]})", false, 200ull << 20,
         account::api_base(settings::default_api_url)},
        // Only `scopes` may be null; a null client id is a value of the wrong type.
        {R"({"clientId":null,"offlineMode":true,"apiUrl":"https://api.example.test"})", false,
         200ull << 20, account::api_base(settings::default_api_url)},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same file and builds a new service in the same folder, so a
        // case depends on its own entry alone.
        settings(R"({"schemaVersion":1,"account":)" + c.account + "}");
        auto service = make();
        ASSERT_TRUE(service) << c.account;
        EXPECT_EQ((*service)->offline_mode(), c.offline_mode) << c.account;
        EXPECT_EQ((*service)->image_store().budget, c.budget) << c.account;
        EXPECT_EQ((*service)->api()->config().base_url, c.base) << c.account;
        EXPECT_EQ((*service)->auth().config().desktop_config_url, c.base + "/auth/desktop");
    }
}

// A plain http address makes creation fail outright. The service does not fall back to the default
// address, which would hide the mistake from the user.
TEST_F(AccountAssembly, PlainHttpApiAddressIsRefused) {
    settings(R"({"schemaVersion":1,"account":{"apiUrl":"http://api.example.test"}})");
    auto service = make();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().code(), "network");
}

TEST_F(AccountAssembly, UnwritableDeviceIdFailsUntilTheCauseIsGone) {
    // A folder that is not empty stands where the id file belongs, so the file can be neither
    // opened for writing nor renamed into place.
    fs::create_directories(data_ / "device-id" / "blocker");
    auto failed = make();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "device-id");
    EXPECT_TRUE(failed.error().message().starts_with("Couldn't save this computer's id: "))
        << failed.error().message();
    // The same data folder works once the obstacle is removed, so the failed attempt left nothing
    // behind that blocks a later start.
    fs::remove_all(data_ / "device-id");
    auto service = make();
    ASSERT_TRUE(service) << service.error().message();
    EXPECT_TRUE(encoding::is_valid_uuid((*service)->device_id()));
}

// A record that cannot be read means nobody is signed in, but assembly neither fails nor erases
// it.
TEST_F(AccountAssembly, CutShortSessionStartsSignedOutAndStaysStored) {
    fs::create_directories(data_);
    // The options are taken here and not through make(), because kit_.store is null until then and
    // the broken record must be saved before the service loads it.
    AccountOptions options = kit_.options(data_);
    const std::string whole = testing::alice_session();
    ASSERT_TRUE(kit_.store->save(whole.substr(0, whole.size() / 2)));
    auto service = account::create(data_, kit_.events, options);
    ASSERT_TRUE(service);
    EXPECT_FALSE((*service)->status().signedIn);
    auto stored = kit_.store->load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, std::optional<std::string>(whole.substr(0, whole.size() / 2)));
}

// Saving writes one entry into the settings and leaves the others alone, as "gameOptions" shows.
// Scopes are left unset here, which makes them the sixth value.
TEST(AccountSettingsEntry, SaveThenLoadKeepsTheSixValuesAndOtherKeys) {
    settings::Settings settings;
    settings.kept.insert_or_assign("gameOptions", json::Value("kept"));
    settings::AccountSettings account;
    account.issuer = "https://id.example.test";
    account.clientId = "client";
    account.apiUrl = "https://api.example.test";
    account.offlineMode = true;
    account.imageCacheMib = 7;
    account::save_settings(account, settings);
    EXPECT_EQ(account::load_settings(settings), account);
    EXPECT_EQ(*settings.kept.find("gameOptions"), json::Value("kept"));
    // Unset scopes are written as an explicit null and not left out. Reading accepts null for this
    // key, so the round trip holds.
    const json::Value* scopes = settings.kept.find("account")->find("scopes");
    ASSERT_NE(scopes, nullptr);
    EXPECT_TRUE(scopes->is_null());
    // Settings without an account entry read as the defaults, not as an error.
    EXPECT_EQ(account::load_settings(settings::Settings{}), account::default_settings());
}

// Follows one service through failed contacts, offline mode on twice and offline mode off,
// checking after each step what the page was told.
TEST_F(AccountAssembly, StateEventsAndOfflineMode) {
    settings(R"({"schemaVersion":1,"theme":"dark","account":{"imageCacheMib":5}})");
    auto made = make();
    ASSERT_TRUE(made);
    auto& service = **made;

    // Two failures in a row: one event, the second moves only the time.
    service.refresh_online(false);
    // Moves the clock so that the two failures carry different times and the later one can be
    // recognised.
    kit_.clock->advance(1000);
    service.refresh_online(false);
    // An event marks a change of state. The second failure finds the server already counted as
    // gone, so it publishes nothing.
    EXPECT_EQ(kit_.events->lines(), std::vector<std::string>{signed_out_event});
    EXPECT_EQ(service.last_failure_ms(), start_ms + 1000);
    EXPECT_FALSE(service.status().serverReachable);
    EXPECT_FALSE(service.status().online);
    // No client is handed out while the server counts as gone, even though offline mode is off.
    EXPECT_FALSE(service.online_api());
    kit_.events->clear();

    // On twice: the file is written and both events come each time.
    for (int i = 0; i < 2; ++i) {
        // The returned status already shows the new mode. Offline mode forces online to false
        // there, whatever the last contact said.
        auto status = service.set_offline_mode(true);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->offlineMode);
        EXPECT_FALSE(status->online);
    }
    const std::string changed = R"(settings:changed {"type":"settings-changed"})";
    // The order is part of the check: the settings change is announced before the account state.
    // The second switch changes no value and still sends both.
    EXPECT_EQ(kit_.events->lines(),
              (std::vector<std::string>{changed, signed_out_event, changed, signed_out_event}));
    // Reads the file back from disk, to show that the switch was saved and that the theme and
    // image budget from the original file survived the rewrite.
    auto file = settings::parse(data_ / "settings.json");
    ASSERT_TRUE(file);
    EXPECT_TRUE(account::load_settings(*file).offlineMode);
    EXPECT_EQ(account::load_settings(*file).imageCacheMib, 5u);
    EXPECT_EQ(file->theme, settings::Theme::dark);

    // Off after a failure: online at once, without a request.
    auto off = service.set_offline_mode(false);
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->online);
    EXPECT_TRUE(off->serverReachable);
    // The failure time stays although the server counts as reachable again. Reachability is
    // therefore a state of its own and cannot be worked out from this time.
    EXPECT_EQ(service.last_failure_ms(), start_ms + 1000);
    EXPECT_TRUE(service.online_api());
}

// A damaged file does not stop assembly or a later save.
TEST_F(AccountAssembly, OfflineModeOverADamagedSettingsFile) {
    settings("{ this is not json");
    auto made = make();
    ASSERT_TRUE(made);
    // The damaged file is put aside during assembly, before anything is saved, so the user's text
    // is not lost when a new settings file takes its place.
    EXPECT_TRUE(fs::exists(data_ / "settings.json.corrupt"));
    ASSERT_TRUE((*made)->set_offline_mode(true));
    auto file = settings::parse(data_ / "settings.json");
    ASSERT_TRUE(file);
    EXPECT_TRUE(account::load_settings(*file).offlineMode);
    // Nothing could be read from the damaged file, so the new one holds the default theme beside
    // the saved mode.
    EXPECT_EQ(file->theme, settings::Theme::system);
}

TEST_F(AccountAssembly, UnsavableSettingsChangeNothing) {
    auto made = make();
    ASSERT_TRUE(made);
    // Put in the way after make(), so that assembly succeeds and just the save fails. A folder
    // with something in it cannot be replaced by a file.
    fs::create_directories(data_ / "settings.json" / "in-the-way");
    auto failed = (*made)->set_offline_mode(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "settings");
    EXPECT_TRUE(failed.error().message().starts_with("Couldn't save the settings: "));
    // The save comes before the change in memory. When it fails, the status, the event list and
    // the store's snapshot must all still show the old state, or the page and the disk would
    // disagree.
    EXPECT_FALSE((*made)->status().offlineMode);
    EXPECT_TRUE(kit_.events->lines().empty());
    EXPECT_FALSE(account::load_settings((*made)->settings_store()->snapshot()).offlineMode);
}

TEST_F(AccountAssembly, RequireSessionWithNobodySignedIn) {
    auto made = make();
    ASSERT_TRUE(made);
    auto sub = (*made)->require_session();
    ASSERT_FALSE(sub);
    // Compares the whole error, so code, wording and the transient flag are all fixed here.
    EXPECT_EQ(sub.error(), core::CoreError("not-signed-in", "You're not signed in."));
}

// ---- against the reference server ----

const std::string png_head("\x89PNG\r\n\x1a\n", 8);

// Builds a PNG signature padded with 'p', not a drawable picture: png(1000) is 8 signature bytes
// and 992 of padding. A size below 8 would cut the signature itself.
std::string png(std::size_t size) {
    std::string bytes = png_head;
    bytes.resize(size, 'p');
    return bytes;
}

class AccountAgainstServer : public ::testing::Test {
  protected:
    // The media files and the catalogue are written before the server process starts on that
    // folder. The settings come last, as they need the address the started server reports.
    void SetUp() override {
        const fs::path server_data = dir_ / "server";
        fs::create_directories(server_data / "media");
        write_file(server_data / "media" / "cap.png", png(1000));
        write_file(server_data / "media" / "shot.png", png(2000));
        // These two sit on either side of the image size limit: 8,388,608 bytes is still cached
        // and 8,388,609 is not.
        write_file(server_data / "media" / "exact.png", png(8 * 1024 * 1024));
        write_file(server_data / "media" / "over.png", png(8 * 1024 * 1024 + 1));
        // Has an image's name but a web page's bytes, so it shows that the file name does not
        // decide what gets cached.
        write_file(server_data / "media" / "page.png", "<!doctype html><p>Not here</p>");
        write_file(server_data / "media" / "drawing.svg",
                   "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        // Each game feeds certain checks: the first has a capsule, a screenshot, a trailer and one
        // news item, the second the two images at the size limit, the third the two that are not
        // acceptable images. No file is written for trailer.png.
        write_file(server_data / "catalogue.json", R"({"games":[
          {"id":"0d6f5a1c-2b3e-4c5d-8e9f-0a1b2c3d4e5f","slug":"free-game","title":"Free Game",
           "capsuleUrl":"/media/cap.png",
           "media":[{"id":"m1","kind":"screenshot","url":"/media/shot.png","altText":"a"},
                    {"id":"m2","kind":"trailer","url":"/media/trailer.png","altText":"b"}],
           "news":[{"id":"n1","title":"One","bodyMd":"b","publishedAt":"2026-01-01T00:00:00.000Z"}]},
          {"id":"1d6f5a1c-2b3e-4c5d-8e9f-0a1b2c3d4e5f","slug":"big-art","title":"Big Art",
           "capsuleUrl":"/media/exact.png","iconUrl":"/media/over.png"},
          {"id":"2d6f5a1c-2b3e-4c5d-8e9f-0a1b2c3d4e5f","slug":"odd-art","title":"Odd Art",
           "capsuleUrl":"/media/page.png","iconUrl":"/media/drawing.svg"}]})");
        auto started = core::testing::RefServerProcess::start({"--data", server_data.string()});
        ASSERT_TRUE(started) << started.error();
        server_ = std::make_unique<core::testing::RefServerProcess>(std::move(*started));
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
        // A client apart from the service, so faults can be set and counts read while the service
        // itself is in offline mode or holding requests back.
        control_ = std::make_unique<net::HttpClient>(
            *api::build_plain_client(std::chrono::seconds(20), false));

        // The API address ends in a slash on purpose: the service has to cut it before it joins
        // its routes to it.
        put(data_ / "settings.json", R"({"schemaVersion":1,"account":{"issuer":")" +
                                         server_->base_url() + R"(/idp","apiUrl":")" +
                                         server_->base_url() + R"(/"}})");
    }

    // The service, signed in as alice unless told otherwise.
    std::shared_ptr<OfflineAccount> make(bool signed_in = true) {
        // The folder has to be there before the store writes a session into it, and the session
        // has to be stored before the service is created, which loads it at the start.
        fs::create_directories(data_);
        auto options = kit_.options(data_);
        if (signed_in) {
            EXPECT_TRUE(kit_.store->save(testing::alice_session()));
        }
        auto made = account::create(data_, kit_.events, options);
        EXPECT_TRUE(made) << made.error().message();
        // A failed creation is reported as a test failure and gives null.
        return made ? *made : nullptr;
    }

    // Sends one rule to the server's control route. The tests give "times" when the fault should
    // run out, and leave it out when it has to last through several calls. A failed assertion here
    // ends this helper, not the test that called it.
    void fault(const std::string& rule) {
        auto answer = control_->send(net::HttpRequest{net::Method::post,
                                                      server_->base_url() + "/__control/faults",
                                                      {{"content-type", "application/json"}},
                                                      rule});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->head.status, 200) << answer->body;
    }

    // How many requests the server counted for "METHOD route".
    std::uint64_t requests(const std::string& key) {
        auto answer = control_->send(
            net::HttpRequest{net::Method::get, server_->base_url() + "/__control/stats", {}, {}});
        // A failed control request, an unreadable answer and a key without a count all give 0.
        // Tests compare counts taken before and after a step, so the absolute number does not
        // matter to them.
        if (!answer) {
            return 0;
        }
        auto stats = json::parse(answer->body);
        const json::Value* count = stats ? stats->find("requests") : nullptr;
        count = count ? count->find(key) : nullptr;
        return count && count->is_number() ? count->as_u64() : 0;
    }

    // The entry is the path below the cache folder without its ending: "public/games" becomes
    // cache/public/games.json.
    fs::path file(const std::string& entry) { return data_ / "cache" / (entry + ".json"); }

    // The server and the control client are declared after the folder, so they are destroyed
    // before it goes.
    TempDir dir_;
    fs::path data_ = dir_ / "data";
    AccountKit kit_;
    std::unique_ptr<core::testing::RefServerProcess> server_;
    std::unique_ptr<net::HttpClient> control_;
};

// The server counts by route pattern, not by address, so requests for different slugs add up under
// one key.
const std::string games_route = "GET /api/v1/games";
const std::string game_route = "GET /api/v1/games/{slug}";

TEST_F(AccountAgainstServer, FreshPagesAreSavedCompactWithTheirTime) {
    auto service = make();
    auto page = service->store_games(std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_FALSE(page->offline);
    EXPECT_EQ(page->cachedAt, std::nullopt);
    ASSERT_EQ(page->data.items.size(), 3u);
    // Read straight after the call, with no waiting: the page is on disk by the time the fetch
    // returns. The time in it comes from the kit's clock.
    const std::string text = read_file(file("public/games"));
    EXPECT_TRUE(text.starts_with(R"({"cachedAt":"2026-01-01T00:00:00.000Z","data":{)")) << text;
    EXPECT_EQ(json::write_value(*json::parse(text)), text);  // compact, no newline

    auto me = service->me();
    ASSERT_TRUE(me) << me.error().message();
    // Personal pages lie in a folder named by the hash of the person's id, apart from the public
    // ones, so signing out can remove them together.
    EXPECT_TRUE(fs::exists(file("people/" + sha("a11ce000-0000-4000-8000-000000000001") + "/me")));
    service->wait_for_prefetch();
}

TEST_F(AccountAgainstServer, OfflineModeServesTheSavedPageWithoutARequest) {
    auto service = make();
    // The text call and the record call have to give the same bytes, both fresh and offline. This
    // pair covers the fresh case.
    const auto fresh_text = service->store_games_text(std::nullopt);
    ASSERT_TRUE(fresh_text);
    const auto fresh = service->store_games(std::nullopt);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh_text, json::write(*fresh));
    // Offline answers inline the images saved so far: a prefetch ending between two of them
    // would make them differ.
    service->wait_for_prefetch();
    ASSERT_TRUE(service->set_offline_mode(true));
    // Moves on five seconds so that cachedAt proves to be the time of saving and not the time of
    // reading.
    kit_.clock->advance(5000);
    const auto before = requests(games_route);

    auto saved = service->store_games(std::nullopt);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->offline);
    EXPECT_EQ(saved->cachedAt, "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(saved->data.items.size(), 3u);
    EXPECT_EQ(service->store_games_text(std::nullopt), json::write(*saved));
    // This cursor was not fetched before, so its page is not saved. The first page must not be
    // served in its place.
    EXPECT_EQ(service->store_games_text("unsaved"), std::unexpected(not_cached_error()));
    auto unsaved = service->game("free-game");
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), not_cached_error());
    EXPECT_EQ(unsaved.error().message(),
              "You're offline, and this page hasn't been saved on this computer yet.");
    // A claim changes something on the server and has no saved answer to fall back on, so offline
    // mode refuses it with an error of its own.
    auto claimed = service->claim("free-game");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), offline_mode_error());
    EXPECT_EQ(requests(games_route), before);
    // online() reports the last contact with the server and ignores offline mode, whereas
    // online_api() takes both into account and gives no client.
    EXPECT_TRUE(service->online());
    EXPECT_FALSE(service->online_api());
    auto library = service->library();  // nothing saved yet
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().code(), "offline-not-cached");
    service->wait_for_prefetch();
}

// After a failed contact the service answers from saved pages for 30,000 ms instead of letting
// each call run into the same failure. The test walks both sides of that limit with the manual
// clock.
TEST_F(AccountAgainstServer, TheGateHoldsRequestsBackFor30000Ms) {
    auto service = make();
    ASSERT_TRUE(service->store_games(std::nullopt));
    kit_.events->clear();
    // Has no "times", so the route keeps failing for the second attempt as well.
    fault(R"({"match":{"route":"/api/v1/games"},"reset":true})");

    auto first = service->store_games(std::nullopt);  // fails after the retries: saved page
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->offline);
    EXPECT_FALSE(service->online());
    // The client's retries do not move the manual clock, so the failure is stamped with the start
    // time and the limits below can be exact.
    EXPECT_EQ(service->last_failure_ms(), start_ms);
    const auto after_first = requests(games_route);

    // One millisecond short: 29,999 have passed, so the request count must stay where it was.
    kit_.clock->set(start_ms + 29'999);
    auto held = service->store_games(std::nullopt);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->offline);
    EXPECT_EQ(requests(games_route), after_first);
    // A held claim fails as a network error, not as offline mode, because the user has not
    // switched that on.
    auto claim_held = service->claim("free-game");
    ASSERT_FALSE(claim_held);
    EXPECT_EQ(claim_held.error(), network_error());

    kit_.clock->set(start_ms + 30'000);  // tried again, fails again: only the time moves
    ASSERT_TRUE(service->store_games(std::nullopt));
    // Just asks for more requests than before, as one fetch may send several through the client's
    // retries.
    EXPECT_GT(requests(games_route), after_first);
    EXPECT_EQ(service->last_failure_ms(), start_ms + 30'000);
    // One event for two failures, as the second changed no state.
    EXPECT_EQ(kit_.events->lines(), std::vector<std::string>{alice_event});

    // A clock set back before the failure counts as elapsed.
    kit_.clock->set(start_ms);
    // The last failure is stamped start_ms + 30,000 and the clock now reads start_ms, so the
    // elapsed time is -30,000. Read as "too early", that would hold requests back for a full
    // minute. This route has no fault, so the request succeeds.
    auto back = service->game("free-game");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->offline);
    EXPECT_TRUE(service->online());
    // Coming back online is a change and is published. Both events have the same text because it
    // carries the sign-in and the name, not whether the server answers.
    EXPECT_EQ(kit_.events->lines(), (std::vector<std::string>{alice_event, alice_event}));
    service->wait_for_prefetch();
}

// Sorts failures by what the caller gets: a saved page, "not-found", a decode error, or word that
// nothing is saved.
TEST_F(AccountAgainstServer, FailureTableOfTheCachedFetch) {
    auto service = make();
    // Saves both pages first, so that each failure below has something it could fall back on.
    ASSERT_TRUE(service->game("free-game"));
    ASSERT_TRUE(service->news_page("free-game", std::nullopt));

    // 503 and 429 after the client's retries: the saved page, and the server counts as gone.
    fault(R"({"match":{"route":"/api/v1/games/{slug}"},"status":503,"times":3})");
    // Three faults outlast the client's attempts. Were they used up earlier, a retry would succeed
    // and the page would come back fresh.
    auto unavailable = service->game("free-game");
    ASSERT_TRUE(unavailable);
    EXPECT_TRUE(unavailable->offline);
    EXPECT_FALSE(service->online());
    EXPECT_FALSE(service->online_api());

    // Passes the waiting time left by the failure above. Otherwise the call would be answered from
    // disk without reaching the server and the 429 would not be tried.
    kit_.clock->advance(30'000);
    fault(R"({"match":{"route":"/api/v1/games/{slug}/news"},"status":429,"times":3})");
    auto busy = service->news_page("free-game", std::nullopt);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->offline);
    EXPECT_EQ(busy->data.items.size(), 1u);

    // 404 although saved: "not-found", and the server is there.
    kit_.clock->advance(30'000);
    // One fault is enough because a 404 is not retried: a second attempt would have found the
    // game.
    fault(R"({"match":{"route":"/api/v1/games/{slug}"},"status":404,"times":1})");
    auto gone = service->game("free-game");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "not-found");
    // A refusal is still an answer, so it ends the offline state that the 429 left.
    EXPECT_TRUE(service->online());
    EXPECT_TRUE(service->online_api());

    // An answer that is not the record: the decode error, not the saved page.
    fault(R"({"match":{"route":"/api/v1/games/{slug}"},"body":{"not":"a game"},"times":1})");
    auto unreadable = service->game("free-game");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), "decode");
    EXPECT_TRUE(service->online());

    // A key that is no slug: "not-found" at once.
    const auto before = requests(game_route);
    // An upper-case letter, a space, a doubled hyphen and an empty key. Keys become part of a
    // route and a file name, so they are checked before either is used.
    for (std::string_view key : {"Free-game", "free game", "free--game", ""}) {
        auto refused = service->game(key);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "not-found");
        EXPECT_FALSE(refused.error().transient());
    }
    EXPECT_EQ(requests(game_route), before);

    // A saved page that no longer reads as the record counts as not saved.
    put(file("public/news-free-game"), R"({"cachedAt":"t","data":{"items":[{"id":1}]}})");
    // No step of the clock is needed: the server counts as reachable since the 404, so this
    // request is sent.
    fault(R"({"match":{"route":"/api/v1/games/{slug}/news"},"status":500,"times":3})");
    auto damaged = service->news_page("free-game", std::nullopt);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), not_cached_error());
    service->wait_for_prefetch();
}

TEST_F(AccountAgainstServer, NobodySignedIn) {
    auto service = make(false);
    // The library is personal, so the service refuses it before asking. The unchanged count shows
    // that no request went out.
    const auto before = requests("GET /api/v1/library");
    auto library = service->library();
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().code(), "not-signed-in");
    EXPECT_FALSE(library.error().transient());
    EXPECT_EQ(requests("GET /api/v1/library"), before);
    // Finding nobody signed in through the service's own check changes nothing, so nothing is
    // published.
    EXPECT_TRUE(kit_.events->lines().empty());
    EXPECT_TRUE(service->online_api());  // the client is still given

    // The API client finds nobody signed in: the page learns it.
    auto claimed = service->claim("free-game");
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().code(), "not-signed-in");
    EXPECT_EQ(kit_.events->lines(), std::vector<std::string>{signed_out_event});
    // A missing session is not a failed contact, so the server still counts as reachable.
    EXPECT_TRUE(service->online());
}

TEST_F(AccountAgainstServer, ClaimRefreshesTheSavedLibrary) {
    auto service = make();
    // Saves an empty library. Without a refresh by the claim, the offline read further down would
    // return this one.
    auto before = service->library();
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->data.items.empty());
    auto claimed = service->claim("free-game");
    ASSERT_TRUE(claimed) << claimed.error().message();
    // Going offline forces the next read to come from disk, which proves that the claim itself
    // updated the saved library.
    ASSERT_TRUE(service->set_offline_mode(true));
    auto library = service->library();
    ASSERT_TRUE(library);
    EXPECT_TRUE(library->offline);
    ASSERT_EQ(library->data.items.size(), 1u);
    EXPECT_EQ(library->data.items[0].game.slug, "free-game");

    // Signing out removes the person's pages.
    ASSERT_TRUE(service->sign_out());
    EXPECT_FALSE(
        fs::exists(data_ / "cache" / "people" / sha("a11ce000-0000-4000-8000-000000000001")));
    EXPECT_EQ(kit_.events->lines().back(), signed_out_event);
    service->wait_for_prefetch();
}

TEST_F(AccountAgainstServer, CursorsNameTheirPagesApart) {
    auto service = make();
    const std::string page = R"({"items":[],"nextCursor":null})";
    // Matches by prefix, so one rule answers the games and news routes alike with an empty page.
    // The slugs below therefore need not exist.
    fault(R"({"match":{"pathPrefix":"/api/v1/games"},"body":)" + page + "}");
    // An empty cursor is still a cursor: its key is "games-", saved under a hash, whereas no
    // cursor at all gives plain "games".
    ASSERT_TRUE(service->store_games(std::string()));
    EXPECT_TRUE(fs::exists(file("public/" + sha("games-"))));
    // News of "foo" at cursor "2" and news of "foo-2" without a cursor both come to the key
    // "news-foo-2". Hashing the keys that have a cursor keeps the two pages from overwriting each
    // other.
    ASSERT_TRUE(service->news_page("foo", std::string("2")));
    ASSERT_TRUE(service->news_page("foo-2", std::nullopt));
    EXPECT_TRUE(fs::exists(file("public/" + sha("news-foo-2"))));
    EXPECT_TRUE(fs::exists(file("public/news-foo-2")));
}

TEST_F(AccountAgainstServer, ImagesArePrefetchedAndInlinedOffline) {
    auto service = make();
    // The list brings in the capsule and icon images of the games, and the game's own page adds
    // its screenshot.
    ASSERT_TRUE(service->store_games(std::nullopt));
    ASSERT_TRUE(service->game("free-game"));
    service->wait_for_prefetch();
    const auto& images = service->image_store();
    const std::string base = server_->base_url();
    EXPECT_TRUE(images::is_cached(images, base + "/media/cap.png"));
    EXPECT_TRUE(images::is_cached(images, base + "/media/shot.png"));
    EXPECT_TRUE(images::is_cached(images, base + "/media/exact.png"));
    // Left out for different reasons: one byte over the limit, a web page under an image name, and
    // an SVG.
    EXPECT_FALSE(images::is_cached(images, base + "/media/over.png"));
    EXPECT_FALSE(images::is_cached(images, base + "/media/page.png"));
    EXPECT_FALSE(images::is_cached(images, base + "/media/drawing.svg"));
    EXPECT_FALSE(images::is_cached(images, base + "/media/trailer.png"));

    // Already cached: no second download.
    const auto media_before = requests("GET /media/{name}");
    // Fetches the page again with its images on disk. The prefetch has to look in the cache before
    // it downloads.
    ASSERT_TRUE(service->game("free-game"));
    service->wait_for_prefetch();
    EXPECT_EQ(requests("GET /media/{name}"), media_before);

    ASSERT_TRUE(service->set_offline_mode(true));
    // The store page's text, its images written once into it, is its record's.
    const auto store_text = service->store_games_text(std::nullopt);
    ASSERT_TRUE(store_text);
    EXPECT_EQ(*store_text, json::write(*service->store_games(std::nullopt)));
    EXPECT_NE(store_text->find(R"("capsuleUrl":"data:image/png;base64,)"), std::string::npos);
    auto offline = service->game("free-game");
    ASSERT_TRUE(offline);
    EXPECT_TRUE(offline->offline);
    ASSERT_TRUE(offline->data.media.size() >= 2);
    // Offline, a cached image is written into the page as a data address, since the page cannot
    // load it from the server.
    EXPECT_EQ(offline->data.media[0].url,
              "data:image/png;base64," +
                  encoding::encode_canonical_base64(encoding::as_bytes(png(2000))));
    // An image that is not cached keeps its server address instead of failing the page.
    EXPECT_EQ(offline->data.media[1].url, base + "/media/trailer.png");
}

TEST_F(AccountAgainstServer, PlayAccessAnswers) {
    auto service = make();
    // The calls go through the interface the play service uses, so this covers its answers and not
    // just the account's own methods.
    const play::PlayAccess& access = *service;
    EXPECT_EQ(access.device_id(), access.device_id());
    EXPECT_EQ(access.online_api(), service->api());
    auto library = access.library();
    ASSERT_TRUE(library);
    EXPECT_FALSE(library->offline);
    // The slug rule holds on this way in too.
    auto detail = access.game_detail("Free-game");
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().code(), "not-found");
    auto news = access.news("free-game");
    ASSERT_TRUE(news);
    EXPECT_EQ(news->data.items.size(), 1u);
    // A client bound to the account signed in speaks as it, and as nobody once it signs out.
    const auto bound = access.online_api_as(access.account_id());
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->me().value().sub, access.account_id());
    // Without an account to bind to there is no client, rather than one that speaks for whoever is
    // signed in.
    EXPECT_EQ(access.online_api_as(std::nullopt), nullptr);

    ASSERT_TRUE(service->set_offline_mode(true));
    EXPECT_EQ(access.online_api(), nullptr);
    EXPECT_EQ(access.online_api_as(access.account_id()), nullptr);
    auto saved = access.library();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->offline);
    // This game's page was not fetched before, so offline it counts as not saved. That error is
    // transient, as going online can cure it, unlike "not-found" for a bad key.
    auto missing = access.game_detail("big-art");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().transient());
    service->wait_for_prefetch();
    ASSERT_TRUE(service->sign_out());
    // The bound client is still held after the sign-out. It reports that the account changed
    // instead of sending a request as somebody else.
    EXPECT_EQ(bound->me().error(), api::ApiCallError(api::ApiCallError::AccountChanged{}));
}

// ---- a session the provider no longer takes ----

// alice's session as the provider once issued it, which it no longer knows: the server refuses
// the access token (revoked) or it has run out (expired), and the provider refuses the refresh
// token ("invalid_grant").
std::string lapsed_session(bool expired) {
    auth::Session session;
    session.person =
        api::Person{"a11ce000-0000-4000-8000-000000000001", "Alice Example", "alice@example.test"};
    session.clientId = "tovrin-launcher-desktop";
    session.refreshToken = "lapsed-refresh-token";
    session.accessToken = "lapsed-access-token";
    // In seconds, and measured against the kit's clock: 1,767,225,600 - 60 is a minute in the
    // past, so the token is refreshed before use. The other value lies far ahead, so the token is
    // sent and the server has to refuse it.
    session.accessExpiresAt = expired ? start_ms / 1000 - 60 : 4'102'444'800;
    return session.serialize();
}

// Whichever caller hits the dead session first, it is dropped from the store and the page is told
// once. The cases vary the finder and the way the access token fails.
TEST_F(AccountAgainstServer, ADroppedSessionIsPublishedOnceWhoeverFindsIt) {
    enum class Caller { download, play, account };
    const struct {
        const char* name;
        bool expired;
        Caller first;
    } cases[] = {
        {"revoked, found by a download", false, Caller::download},
        {"expired, found by a download", true, Caller::download},
        {"revoked, found by the play service's client", false, Caller::play},
        {"expired, found by the play service's client", true, Caller::play},
        {"revoked, found by the account's own fetch", false, Caller::account},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(data_);
        // Each case needs a new store and a new dead session in the same folder, because the case
        // before has emptied it.
        auto options = kit_.options(data_);
        ASSERT_TRUE(kit_.store->save(lapsed_session(c.expired)));
        auto made = account::create(data_, kit_.events, options);
        ASSERT_TRUE(made) << made.error().message();
        std::shared_ptr<OfflineAccount> service = *made;
        kit_.events->clear();
        // The server keeps counting across the cases, so each one measures from its own starting
        // point.
        const auto refreshes = requests("POST /idp/token");

        // The engine's chunk source and the play service's access, as the application wires them.
        api::AccountChunkSource downloads([service] { return service; });
        const play::PlayAccess& play = *service;
        // Runs one request as the given caller and checks that the missing session reaches it in
        // that caller's own error type. A failed assertion leaves this lambda, not the test.
        const auto call = [&](Caller caller) {
            switch (caller) {
                case Caller::download: {
                    auto build =
                        downloads.current_build("free-game", contracts::Platform::linux_x64,
                                                contracts::GameChannel::stable);
                    ASSERT_FALSE(build);
                    EXPECT_EQ(build.error(), download::ChunkSourceError{
                                                 download::ChunkSourceError::NotSignedIn{}});
                    break;
                }
                case Caller::play: {
                    // A client is still given when nobody is signed in. The missing session shows
                    // up in the answer to its request.
                    auto client = play.online_api();
                    ASSERT_TRUE(client);
                    auto slots = client->save_slots("free-game");
                    ASSERT_FALSE(slots);
                    EXPECT_TRUE(slots.error().is<api::ApiCallError::NotSignedIn>());
                    break;
                }
                case Caller::account: {
                    auto library = service->library();
                    ASSERT_FALSE(library);
                    EXPECT_EQ(library.error().code(), "not-signed-in");
                    break;
                }
            }
        };

        call(c.first);
        // The one refresh found the session dead; the page hears it from that caller at once.
        EXPECT_EQ(requests("POST /idp/token"), refreshes + 1);
        EXPECT_EQ(kit_.events->lines(), std::vector<std::string>{signed_out_event});
        EXPECT_FALSE(service->status().signedIn);
        // The drop reaches the stored record as well, so a restart does not bring the dead session
        // back.
        EXPECT_EQ(kit_.store->load().value(), std::nullopt);

        // Everyone else finds nobody signed in too; the page is not told again.
        for (Caller other : {Caller::download, Caller::play, Caller::account}) {
            call(other);
        }
        auto claimed = service->claim("free-game");
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error().code(), "not-signed-in");
        // With the session gone there is no refresh token left to try, so the calls after the
        // first add no request to the provider.
        EXPECT_EQ(requests("POST /idp/token"), refreshes + 1);
        EXPECT_EQ(kit_.events->lines(), std::vector<std::string>{signed_out_event});
        service.reset();
        made->reset();
    }
}

}  // namespace
}  // namespace offline
