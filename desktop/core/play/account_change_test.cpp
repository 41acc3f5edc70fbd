// Cloud-save work begun for one account while another signs in before it sends: alice's push
// after an exit, her retry pass, her sync before a launch and her "Keep this computer's", each
// waiting (for the sync lock, or behind a slow upload) while bob signs in on the same computer.
// None sends anything as bob, nothing bob's server would answer is recorded in alice's state, her
// upload waits for her, and bob's page hears nothing of it. Also the "Don't sync" option ticked
// while a push waits for the lock. Against the reference server, with a real installed game.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <mutex>

#include "account_access/direct_access.h"
#include "api/account_tokens.h"
#include "play/after_exit.h"
#include "play/launch.h"
#include "play/recovery.h"
#include "play/saves_commands.h"
#include "play_testing/refserver_rig.h"
#include "saves/archive.h"
#include "saves/sync.h"

namespace play {
namespace {

using core::testing::TempDir;
using core::testing::write_file;

constexpr std::string_view alice_sub = "a11ce000-0000-4000-8000-000000000001";
constexpr std::string_view bob_sub = "b0b00000-0000-4000-8000-000000000002";

// my-game and a-game, both with cloud saves, granted to alice and bob.
constexpr std::string_view two_games = R"({
  "games": [
    {"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
     "cloudSaves": {"enabled": true, "unity": null,
                    "platforms": {"linux-x64": {"root": "{home}/.my-game", "include": ["**"],
                                                "exclude": []}}}},
    {"id": "00000000-0000-4000-8000-000000000003", "slug": "a-game", "title": "A Game",
     "cloudSaves": {"enabled": true, "unity": null,
                    "platforms": {"linux-x64": {"root": "{home}/.a-game", "include": ["**"],
                                                "exclude": []}}}}],
  "grants": [{"user": "alice", "game": "my-game", "source": "grant"},
             {"user": "bob", "game": "my-game", "source": "grant"},
             {"user": "alice", "game": "a-game", "source": "grant"},
             {"user": "bob", "game": "a-game", "source": "grant"}]
})";

// Who is signed in on the computer, as the sign-in service tells it: the token and the person
// are read in one look, and the test switches them at any moment.
class SignedIn final : public api::TokenProvider, public api::SubjectTokens {
  public:
    void sign_in(std::string_view sub, std::string_view token) {
        const std::lock_guard lock(mutex_);
        sub_ = std::string(sub);
        token_ = std::string(token);
    }
    void sign_out() {
        const std::lock_guard lock(mutex_);
        sub_.reset();
        token_.reset();
    }
    std::optional<std::string> sub() const {
        const std::lock_guard lock(mutex_);
        return sub_;
    }
    std::expected<std::optional<std::string>, api::ApiCallError> access_token() override {
        const std::lock_guard lock(mutex_);
        return token_;
    }
    std::expected<std::optional<std::string>, api::ApiCallError> refresh_after_rejection(
        std::string_view) override {
        return access_token();
    }
    std::expected<std::optional<std::string>, api::ApiCallError> access_token_of(
        std::string_view subject) override {
        const std::lock_guard lock(mutex_);
        return sub_ == subject ? token_ : std::nullopt;
    }
    std::expected<std::optional<std::string>, api::ApiCallError> refresh_after_rejection_of(
        std::string_view subject, std::string_view) override {
        return access_token_of(subject);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> sub_;
    std::optional<std::string> token_;
};

// The account service as the play service meets it: one shared client whose calls carry the
// token of whoever is signed in when each is sent, and clients bound to one account.
class SwitchingAccess final : public PlayAccess {
  public:
    SwitchingAccess(std::shared_ptr<api::ApiClient> shared, std::shared_ptr<SignedIn> signed_in)
        : shared_(std::move(shared)),
          signed_in_(std::move(signed_in)),
          pages_(shared_, "device-1", std::nullopt) {}

    std::string device_id() const override { return "device-1"; }
    std::optional<std::string> account_id() const override { return signed_in_->sub(); }
    std::shared_ptr<const api::ApiClient> online_api() const override { return shared_; }
    std::shared_ptr<const api::ApiClient> online_api_as(
        const std::optional<std::string>& account) const override {
        if (!account) {
            return nullptr;
        }
        return shared_->with_tokens(std::make_shared<api::AccountTokens>(signed_in_, *account));
    }
    std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError> library() const override {
        return pages_.library();
    }
    std::expected<ipc::Cached<api::GameDetail>, core::CoreError> game_detail(
        std::string_view slug) const override {
        return pages_.game_detail(slug);
    }
    std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> news(
        std::string_view slug) const override {
        return pages_.news(slug);
    }

  private:
    std::shared_ptr<api::ApiClient> shared_;
    std::shared_ptr<SignedIn> signed_in_;
    DirectAccess pages_;  // the pages through the shared client
};

// What alice's work waits on while bob signs in.
enum class Work {
    exit_push,
    retry_pass,
    launch_sync,
    keep_local,
    keep_cloud,
    keep_both,
    exit_push_then_dont_sync
};

struct Case {
    std::string name;
    Work work;
    bool bob_has_a_save;
    std::string answer;   // the work's own answer, where it has one
    std::string waiting;  // what alice's status then says of her save
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// One computer, two accounts, the reference server and a play service.
class TwoAccounts : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<saves::testing::RefServer>(dir / "server", two_games);
        ASSERT_TRUE(server->ok()) << "the reference server did not start: " << server->error();
        signed_in->sign_in(alice_sub, testing::alice);
        api::ApiConfig config;
        config.base_url = server->base_url();
        auto shared = api::ApiClient::create(config, signed_in);
        ASSERT_TRUE(shared.has_value());
        access = std::make_shared<SwitchingAccess>(*shared, signed_in);
        service = PlayService::create(
            dir / "data", access, events, auth::clock::system_clock(), settings,
            PlayServiceConfig{
                "pc",
                saves::roots::SaveRootDirs{home, home / "Documents", saves::roots::OsKind::linux},
                std::chrono::milliseconds(10),
                std::chrono::seconds(30),
                std::chrono::hours(1),
                nullptr,
                {},
                fsutil::default_answer_wait});
        std::filesystem::create_directories(home);
    }
    void TearDown() override {
        held.reset();  // an assertion that ended the test early lets the waiting work go on
        if (answered.valid()) {
            (void)answered.wait_for(std::chrono::seconds(120));
        }
        recovery = {};
        if (service) {
            shutdown(*service);
        }
    }

    // Makes `text` in slot.sav the head of `who`'s slot of `game`, as another computer's upload.
    void cloud_save(std::string_view who, std::string_view game, const std::string& text) {
        TempDir other;
        write_file(other / "slot.sav", text);
        const auto archive = saves::pack(*saves::fingerprint(other.path(), {}, {}));
        ASSERT_TRUE(archive.has_value());
        server->control(net::Method::post, "/saves",
                        fmt::format(R"({{"account":"{}","game":"{}","archiveBase64":"{}"}})", who,
                                    game, testing::base64(*archive)));
    }

    // Alice's earlier play of `game` here: its rules learnt and its save synced, then played on
    // since without a connection.
    void alice_played(std::string_view game, bool queued) {
        const auto detail = access->game_detail(game);
        ASSERT_TRUE(detail.has_value());
        ASSERT_TRUE(
            saves::sync::record_rules(service->saves(), game, detail->data.cloudSaves, "linux-x64")
                .has_value());
        std::filesystem::create_directories(home / ("." + std::string(game)));
        write_file(home / ("." + std::string(game)) / "slot.sav", "alice's first");
        const auto alice = std::optional<std::string>(alice_sub);
        ASSERT_EQ(outcome(saves::sync::sync(service->saves(), access->online_api_as(alice).get(),
                                            game, alice)),
                  "uploaded");
        write_file(home / ("." + std::string(game)) / "slot.sav", "alice played on");
        if (queued) {
            ASSERT_EQ(outcome(saves::sync::push(service->saves(), nullptr, game,
                                                saves::sync::GameRuns::no, alice)),
                      "queued");
        }
    }

    // The slots of `game` on `token`'s account, as compact JSON.
    std::string slots(std::string_view token, std::string_view game) const {
        const auto answer = server->client(token)->save_slots(game);
        return answer ? json::write(*answer) : "error " + answer.error().code();
    }

    // What alice's status says of her save in `game`: "queued" (an upload waits), "conflict"
    // (the one recorded before), or "changed" (a change only).
    std::string waiting(std::string_view game) {
        signed_in->sign_in(alice_sub, testing::alice);
        const auto status = saves::status_for(*service, game);
        signed_in->sign_in(bob_sub, testing::bob);
        if (!status) {
            return "error " + status.error().code();
        }
        if (status->conflict) {
            return status->conflict == conflict_before ? "conflict" : "another conflict";
        }
        if (status->baseRevisionId != base_before[std::string(game)]) {
            return "synced";
        }
        return status->queuedAt ? "queued" : (status->localChanged ? "changed" : "nothing");
    }

    static std::string outcome(const std::expected<ipc::SyncOutcome, core::CoreError>& result) {
        if (!result) {
            return result.error().code();
        }
        return std::string(
            json::read<json::Value>(json::write(*result))->find("kind")->as_string());
    }

    // The storage uploads the server has taken so far.
    std::uint64_t uploads() const {
        const auto requests = json::parse(testing::stat(*server, "requests"));
        const json::Value* put =
            requests ? requests->find("PUT /storage/saves/{revisionId}") : nullptr;
        return put == nullptr ? 0 : put->as_u64();
    }

    // The saves events sent since `from`.
    std::vector<std::string> saves_events(std::size_t from) const {
        std::vector<std::string> found;
        const auto lines = events->lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].starts_with("play:save")) {
                found.push_back(lines[i]);
            }
        }
        return found;
    }

    // Starts alice's `work` and returns once it waits while the test holds it: for the sync lock,
    // or (the retry pass) behind a-game's upload on a slow link, which must wait for her.
    void begin_waiting(Work work) {
        const bool retry = work == Work::retry_pass;
        const std::uint64_t uploads_before = uploads();
        if (retry) {
            server->control(net::Method::post, "/faults",
                            R"({"match": {"method": "PUT", "route": "/storage/saves/{revisionId}"},
                                "times": 1, "latencyMs": 2000})");
        } else {
            held.emplace(service->saves().sync_lock().lock());
        }
        const auto installed = dir / "library" / "my-game";
        if (work == Work::launch_sync) {
            std::filesystem::create_directories(installed);
            std::filesystem::copy_file(testing::test_game, installed / "game");
            ASSERT_TRUE(fixture::install_folder(installed, {"my-game",
                                                            std::string(testing::my_game_id),
                                                            "game",
                                                            {},
                                                            "",
                                                            contracts::GameChannel::stable})
                            .has_value());
        }
        const RunningSession ended{
            "s1", "my-game", std::string(testing::my_game_id), "device-1", 1, 0, 0, 0, false, {}};
        if (work == Work::exit_push || work == Work::exit_push_then_dont_sync) {
            ASSERT_TRUE(sessions::start(service->sessions(), ended).has_value());
        }
        const auto choose = [this](saves::sync::ConflictResolution resolution) {
            return outcome(saves::resolve_conflict(*service, "my-game", resolution));
        };
        answered = std::async(std::launch::async, [=, this]() -> std::string {
            switch (work) {
                case Work::exit_push:
                case Work::exit_push_then_dont_sync:
                    after_exit(*service, ended, std::nullopt, 1000);
                    return "";
                case Work::retry_pass:
                    recovery = start_recovery(service, [this] { pass_done.set_value(); });
                    return pass_done.get_future().wait_for(std::chrono::seconds(120)) ==
                                   std::future_status::ready
                               ? ""
                               : "pass still running";
                case Work::launch_sync: {
                    const auto launched = launch(service, "my-game", installed, {});
                    return launched ? "started" : launched.error().code();
                }
                case Work::keep_local:
                    return choose(saves::sync::ConflictResolution::keep_local);
                case Work::keep_cloud:
                    return choose(saves::sync::ConflictResolution::keep_cloud);
                case Work::keep_both:
                    return choose(saves::sync::ConflictResolution::keep_both);
            }
            return "";
        });
        ASSERT_TRUE(testing::eventually([&] {
            if (retry) {
                return uploads() > uploads_before;  // a-game's, the first of the pass
            }
            return service->saves().sync_lock().queued() == 2;
        }));
    }

    // Lets the waiting work go on and gives its answer ("" for work that answers nobody).
    std::string answer_after_wait() {
        held.reset();
        if (answered.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            return "still waiting";
        }
        auto answer = answered.get();
        recovery = {};
        return answer;
    }

    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::unique_ptr<saves::testing::RefServer> server;
    std::shared_ptr<SignedIn> signed_in = std::make_shared<SignedIn>();
    std::shared_ptr<SwitchingAccess> access;
    std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
    std::shared_ptr<settings::SettingsStore> settings = std::make_shared<settings::SettingsStore>(
        dir / "data" / "settings.json", settings::Settings{});
    std::shared_ptr<PlayService> service;
    std::optional<ipc::SaveConflictInfo> conflict_before;
    std::map<std::string, std::optional<std::string>> base_before;
    std::promise<void> pass_done;
    std::jthread recovery;
    std::future<std::string> answered;
    std::optional<saves::FifoLock::Guard> held;  // last: it goes first
};

class AccountChangeTest : public TwoAccounts, public ::testing::WithParamInterface<Case> {};

TEST_P(AccountChangeTest, WorkBegunForAliceSendsNothingOnceBobIsSignedIn) {
    const Case& c = GetParam();
    const bool retry = c.work == Work::retry_pass;
    if (retry) {
        alice_played("a-game", true);
    }
    alice_played("my-game", retry);
    if (c.work == Work::keep_local) {
        cloud_save("alice", "my-game", "alice on her other computer");
        ASSERT_EQ(outcome(saves::sync::sync(service->saves(),
                                            access->online_api_as(std::string(alice_sub)).get(),
                                            "my-game", std::string(alice_sub))),
                  "conflict");
        conflict_before = saves::status_for(*service, "my-game")->conflict;
    }
    if (c.bob_has_a_save) {
        cloud_save("bob", "my-game", "bob's own");
    }
    for (const std::string game : {"my-game", "a-game"}) {
        base_before[game] = saves::status_for(*service, game)->baseRevisionId;
    }
    const std::string bob_before = slots(testing::bob, "my-game");
    const std::string alice_before = slots(testing::alice, "my-game");

    // Alice's work starts and waits, and bob signs in meanwhile.
    begin_waiting(c.work);
    if (HasFatalFailure()) {
        return;
    }
    const std::size_t seen = events->lines().size();
    if (c.work == Work::exit_push_then_dont_sync) {
        ASSERT_TRUE(settings
                        ->update([](settings::Settings& current) {
                            auto options = options::get(current, "my-game");
                            options.skipCloudSaves = true;
                            return options::set(current, "my-game", options).has_value();
                        })
                        .has_value());
    } else {
        signed_in->sign_in(bob_sub, testing::bob);
    }
    EXPECT_EQ(answer_after_wait(), c.answer);

    // Nothing went to bob's cloud, nor (but for what alice had sent before) to hers.
    EXPECT_EQ(slots(testing::bob, "my-game"), bob_before);
    EXPECT_EQ(slots(testing::alice, "my-game"), alice_before);
    EXPECT_EQ(waiting("my-game"), c.waiting);
    if (retry) {
        EXPECT_EQ(waiting("a-game"), "queued");
    }
    // Bob's page hears nothing of alice's saves.
    EXPECT_EQ(saves_events(seen), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    , AccountChangeTest,
    ::testing::Values(
        Case{"ThePushAfterAnExit", Work::exit_push, false, "", "queued"},
        Case{"ThePushAfterAnExitBobHasASave", Work::exit_push, true, "", "queued"},
        Case{"TheRetryPass", Work::retry_pass, false, "", "queued"},
        Case{"TheRetryPassBobHasASave", Work::retry_pass, true, "", "queued"},
        Case{"TheSyncBeforeALaunch", Work::launch_sync, false, "account-changed", "queued"},
        Case{"TheSyncBeforeALaunchBobHasASave", Work::launch_sync, true, "account-changed",
             "queued"},
        Case{"KeepThisComputers", Work::keep_local, false, "account-changed", "conflict"},
        Case{"KeepThisComputersBobHasASave", Work::keep_local, true, "account-changed", "conflict"},
        Case{"DontSyncTickedWhileThePushWaits", Work::exit_push_then_dont_sync, false, "",
             "changed"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Work begun for alice that finds her account gone once it holds the sync lock (bob, or nobody,
// signed in meanwhile) leaves every record as it found it: the game's record (alice's own with her
// change waiting, bob's with his, or one that names nobody) is not taken for her, rewritten or
// marked waiting, and nothing is sent. Then each account's next pass: alice's own change goes to
// her cloud, bob's to his, and nothing of one reaches the other's.
enum class Found { alices, bobs, nobodys };
enum class After { bob_signs_in, nobody };

using HandOver = std::tuple<Work, Found, After>;

std::string hand_over_name(const ::testing::TestParamInfo<HandOver>& info);

void PrintTo(const HandOver& row, std::ostream* out) {
    *out << hand_over_name({row, 0});
}

class HandOverTest : public TwoAccounts, public ::testing::WithParamInterface<HandOver> {
  protected:
    struct Person {
        std::string_view sub;
        std::string_view token;
        std::string_view name;
    };
    static constexpr Person alice{alice_sub, testing::alice, "alice"};
    static constexpr Person bob{bob_sub, testing::bob, "bob"};

    bool choice() const {
        const auto work = std::get<Work>(GetParam());
        return work == Work::keep_local || work == Work::keep_cloud || work == Work::keep_both;
    }

    void write_save(std::string_view game, const std::string& text) {
        std::filesystem::create_directories(home / ("." + std::string(game)));
        write_file(home / ("." + std::string(game)) / "slot.sav", text);
    }

    // `who` synced `game` here and played on since: the change waits for them (queued), or, for
    // a choice, met their other computer's save as a conflict. Ends with alice signed in.
    void played(const Person& who, std::string_view game, bool conflict) {
        signed_in->sign_in(who.sub, who.token);
        const auto account = std::optional<std::string>(who.sub);
        const auto client = access->online_api_as(account);
        write_save(game, fmt::format("{}'s first", who.name));
        ASSERT_EQ(outcome(saves::sync::sync(service->saves(), client.get(), game, account)),
                  "uploaded");
        write_save(game, fmt::format("{} played on", who.name));
        if (conflict) {
            cloud_save(who.name, game, fmt::format("{} elsewhere", who.name));
            ASSERT_EQ(outcome(saves::sync::sync(service->saves(), client.get(), game, account)),
                      "conflict");
        } else {
            ASSERT_EQ(outcome(saves::sync::push(service->saves(), nullptr, game,
                                                saves::sync::GameRuns::no, account)),
                      "queued");
        }
        signed_in->sign_in(alice_sub, testing::alice);
    }

    // Files nobody's sync claimed, under a record that names nobody (as an older launcher wrote
    // it): waiting to go, or for a choice, met alice's cloud save as a conflict.
    void nobodys(std::string_view game, bool conflict) {
        write_save(game, "nobody's");
        if (conflict) {
            cloud_save("alice", game, "alice elsewhere");
            ASSERT_EQ(outcome(saves::sync::sync(service->saves(),
                                                access->online_api_as(std::string(alice_sub)).get(),
                                                game, std::nullopt)),
                      "conflict");
        } else {
            ASSERT_EQ(outcome(saves::sync::push(service->saves(), nullptr, game,
                                                saves::sync::GameRuns::no, std::nullopt)),
                      "queued");
        }
    }

    // The text of slot.sav in `who`'s cloud head of `game`: "" when there is none.
    std::string cloud(const Person& who, std::string_view game) const {
        const auto answer = server->client(who.token)->save_slots(game);
        if (!answer) {
            return "error " + answer.error().code();
        }
        for (const auto& slot : answer->slots) {
            if (slot.slot != "default" || !slot.head) {
                continue;
            }
            for (const std::string text :
                 {"alice's first", "alice played on", "alice elsewhere", "bob's first",
                  "bob played on", "bob elsewhere", "nobody's"}) {
                TempDir other;
                write_file(other / "slot.sav", text);
                const auto archive = saves::pack(*saves::fingerprint(other.path(), {}, {}));
                if (archive && saves::archive_sha256(*archive) == slot.head->sha256) {
                    return text;
                }
            }
            return "unknown";
        }
        return "";
    }

    // The game's record as stored, and as the play service holds it.
    std::string record(std::string_view game) const {
        return core::testing::read_file(saves::sync::state_path(dir / "data" / "play", game)) +
               json::write(saves::sync::load_state(service->saves(), game));
    }

    // What `who`'s card says of the game's saves.
    std::string card(const Person& who, std::string_view game) {
        signed_in->sign_in(who.sub, who.token);
        const auto status = saves::status_for(*service, game);
        if (!status) {
            return "error " + status.error().code();
        }
        if (status->conflict) {
            return "conflict";
        }
        if (status->queuedAt) {
            return "queued";
        }
        return status->localChanged ? "changed" : (status->syncedAt ? "synced" : "nothing");
    }

    // `who`'s next pass, as the launcher's start runs it.
    void next_pass(const Person& who) {
        signed_in->sign_in(who.sub, who.token);
        std::promise<void> done;
        const auto recovery = start_recovery(service, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    }
};

TEST_P(HandOverTest, WorkForAnAccountThatWentLeavesEveryRecordAsFound) {
    const auto [work, found, after] = GetParam();
    const bool retry = work == Work::retry_pass;
    const auto detail = access->game_detail("my-game");
    ASSERT_TRUE(detail.has_value());
    ASSERT_TRUE(
        saves::sync::record_rules(service->saves(), "my-game", detail->data.cloudSaves, "linux-x64")
            .has_value());
    switch (found) {
        case Found::alices:
            played(alice, "my-game", choice());
            break;
        case Found::bobs:
            played(bob, "my-game", choice());
            break;
        case Found::nobodys:
            nobodys("my-game", choice());
            break;
    }
    if (retry) {
        alice_played("a-game", true);  // its slow upload holds the pass while the account changes
    }
    const std::string record_before = record("my-game");
    const std::string alices_before = cloud(alice, "my-game");
    const std::string bobs_before = cloud(bob, "my-game");

    begin_waiting(work);
    if (HasFatalFailure()) {
        return;
    }
    const std::size_t seen = events->lines().size();
    if (after == After::bob_signs_in) {
        signed_in->sign_in(bob_sub, testing::bob);
    } else {
        signed_in->sign_out();
    }
    const bool answers = work == Work::launch_sync || choice();
    EXPECT_EQ(answer_after_wait(), answers ? "account-changed" : "");

    EXPECT_EQ(record("my-game"), record_before);
    EXPECT_EQ(cloud(alice, "my-game"), alices_before);
    EXPECT_EQ(cloud(bob, "my-game"), bobs_before);
    EXPECT_EQ(saves_events(seen), std::vector<std::string>{});

    // Each account's next pass sends only its own waiting change, to its own cloud.
    if (after == After::bob_signs_in) {
        next_pass(bob);
    }
    next_pass(alice);
    next_pass(bob);
    const bool waits = !choice();
    switch (found) {
        case Found::alices:
            EXPECT_EQ(cloud(alice, "my-game"), waits ? "alice played on" : alices_before);
            EXPECT_EQ(cloud(bob, "my-game"), bobs_before);
            EXPECT_EQ(card(alice, "my-game"), waits ? "synced" : "conflict");
            break;
        case Found::bobs:
            EXPECT_EQ(cloud(alice, "my-game"), alices_before);
            EXPECT_EQ(cloud(bob, "my-game"), waits ? "bob played on" : bobs_before);
            EXPECT_EQ(card(bob, "my-game"), waits ? "synced" : "conflict");
            break;
        case Found::nobodys:
            // Waiting since before accounts were recorded, it goes as the first one signed in,
            // as it always did; a conflict waits for a choice.
            EXPECT_EQ(cloud(bob, "my-game"),
                      waits && after == After::bob_signs_in ? "nobody's" : bobs_before);
            EXPECT_EQ(cloud(alice, "my-game"),
                      waits && after == After::nobody ? "nobody's" : alices_before);
            break;
    }
}

std::string hand_over_name(const ::testing::TestParamInfo<HandOver>& info) {
    constexpr std::array<std::string_view, 6> works{"TheSyncBeforeALaunch", "ThePushAfterAnExit",
                                                    "TheRetryPass",         "KeepThisComputers",
                                                    "KeepTheClouds",        "KeepBoth"};
    constexpr std::array<std::string_view, 3> records{"OnAlicesRecord", "OnBobsRecord",
                                                      "OnNobodysRecord"};
    constexpr std::array<std::string_view, 2> afters{"ThenBob", "ThenNobody"};
    const auto [work, found, after] = info.param;
    return fmt::format("{}{}{}", works[static_cast<std::size_t>(work)],
                       records[static_cast<std::size_t>(found)],
                       afters[static_cast<std::size_t>(after)]);
}

INSTANTIATE_TEST_SUITE_P(
    , HandOverTest,
    ::testing::Combine(::testing::Values(Work::launch_sync, Work::exit_push, Work::retry_pass,
                                         Work::keep_local, Work::keep_cloud, Work::keep_both),
                       ::testing::Values(Found::alices, Found::bobs, Found::nobodys),
                       ::testing::Values(After::bob_signs_in, After::nobody)),
    hand_over_name);

// Play time is the account's it was played for. Alice's session ends while nobody is signed in
// (its report cannot go), then bob signs in: his retry pass and his `playtime` reports send none
// of it, and it waits for alice, counted on her card only; a session recorded for no account goes
// as bob, as it always did. Once alice is back, hers is reported to her.
using PlaytimeAccountTest = TwoAccounts;

TEST_F(PlaytimeAccountTest, AlicesPlayTimeWaitsForHerWhileBobIsSignedIn) {
    const auto installed = dir / "library" / "my-game";
    const auto go = dir / "go";
    std::filesystem::create_directories(installed);
    std::filesystem::copy_file(testing::test_game, installed / "game");
    ASSERT_TRUE(fixture::install_folder(installed, {"my-game",
                                                    std::string(testing::my_game_id),
                                                    "game",
                                                    {"--await", go.string()},
                                                    "",
                                                    contracts::GameChannel::stable})
                    .has_value());
    settings::LaunchOptions options;
    options.skipCloudSaves = true;
    const auto launched = launch(service, "my-game", installed, options);
    ASSERT_TRUE(launched.has_value()) << launched.error().message();
    signed_in->sign_out();
    write_file(go, "");
    ASSERT_TRUE(
        service->wait_idle("my-game", std::chrono::steady_clock::now() + std::chrono::seconds(60)));

    // The session ids of my-game the server counts in `who`'s play time.
    const auto played = [&](std::string_view who) {
        std::vector<std::string> ids;
        const auto state = json::parse(core::testing::read_file(dir / "server" / "state.json"));
        const json::Value* playtime = state ? state->find("playtime") : nullptr;
        const json::Value* account = playtime ? playtime->find(who) : nullptr;
        const json::Value* game = account ? account->find(testing::my_game_id) : nullptr;
        const json::Value* sent = game ? game->find("sessionIds") : nullptr;
        for (const auto& id : sent ? sent->as_array() : json::Array{}) {
            ids.emplace_back(id.as_string());
        }
        std::ranges::sort(ids);
        return ids;
    };
    const auto waiting = [&] {
        std::vector<std::string> ids;
        for (const auto& s : sessions::unsynced(service->sessions())) {
            ids.push_back(s.id);
        }
        return ids;
    };
    const auto refuse_next_report = [&] {
        server->control(net::Method::post, "/faults",
                        R"({"match": {"method": "POST", "route": "/api/v1/playtime"},
                            "times": 1, "status": 400})");
    };
    const std::vector<std::string> alices = waiting();
    ASSERT_EQ(alices.size(), 1u);
    // A session from a file that names no account.
    const RunningSession unnamed{
        "old", "my-game", std::string(testing::my_game_id), "device-1", 1, 0, 0, 0, false, {}};
    ASSERT_TRUE(sessions::start(service->sessions(), unnamed).has_value());
    ASSERT_TRUE(sessions::end(service->sessions(), "old", 60'000).stored.has_value());

    signed_in->sign_in(bob_sub, testing::bob);
    // Bob's card counts what waits for him: with his report refused, the session that names no
    // account, and none of alice's.
    refuse_next_report();
    const auto refused = playtime(*service, "my-game");
    EXPECT_EQ(refused.unsyncedSessions, 1u);
    EXPECT_EQ(refused.unsyncedSeconds, 60u);
    std::promise<void> pass_done;
    {
        const auto recovery = start_recovery(service, [&] { pass_done.set_value(); });
        ASSERT_EQ(pass_done.get_future().wait_for(std::chrono::seconds(120)),
                  std::future_status::ready);
    }
    EXPECT_EQ(playtime(*service, "my-game").unsyncedSessions, 0u);
    EXPECT_EQ(played("bob"), std::vector<std::string>{"old"});
    EXPECT_EQ(played("alice"), std::vector<std::string>{});
    EXPECT_EQ(waiting(), alices);

    signed_in->sign_in(alice_sub, testing::alice);
    refuse_next_report();
    EXPECT_EQ(playtime(*service, "my-game").unsyncedSessions, 1u);
    (void)playtime(*service, "my-game");
    EXPECT_EQ(played("alice"), alices);
    EXPECT_EQ(played("bob"), std::vector<std::string>{"old"});
    EXPECT_EQ(waiting(), std::vector<std::string>{});
}

}  // namespace
}  // namespace play
