// For the end-to-end play tests: the reference server with two games, a play service over a
// direct account access, and installed copies of the stand-in game.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "account_access/direct_access.h"
#include "json/json.h"
#include "play/options.h"
#include "play/play_service.h"
#include "play_testing/install_fixture.h"
#include "play_testing/support.h"
#include "refserver_fixture.h"
#include "replace_kill_testing.h"
#include "saves/listing.h"
#include "testing/temp_dir.h"

namespace play::testing {

inline constexpr std::string_view alice = "refserver-token-alice";
inline constexpr std::string_view bob = "refserver-token-bob";
inline constexpr std::string_view my_game_id = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view other_game_id = "00000000-0000-4000-8000-000000000002";

inline constexpr std::string_view catalogue = R"({
  "games": [
    {"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
     "cloudSaves": {"enabled": true, "unity": null,
                    "platforms": {"linux-x64": {"root": "{home}/.my-game", "include": ["**"],
                                                "exclude": []}}}},
    {"id": "00000000-0000-4000-8000-000000000002", "slug": "not-mine", "title": "Not Mine"}],
  "grants": [{"user": "alice", "game": "my-game", "source": "grant"},
             {"user": "bob", "game": "my-game", "source": "grant"}]
})";

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Account access over `client`, for the account whose token it sends.
inline std::shared_ptr<DirectAccess> make_access(std::shared_ptr<api::ApiClient> client) {
    auto account =
        client ? saves::testing::RefServer::account_of(*client) : std::optional<std::string>();
    return std::make_shared<DirectAccess>(std::move(client), "device-1", std::move(account));
}

// One computer: its home, its launcher data and its play service, signed in with `token`.
struct Computer {
    Computer(saves::testing::RefServer& server, const std::filesystem::path& base,
             std::string_view token, std::chrono::milliseconds retry = std::chrono::hours(1),
             std::shared_ptr<const core::Clock> clock = auth::clock::system_clock(),
             std::chrono::milliseconds answer_wait = fsutil::default_answer_wait)
        : home(base / "home"),
          data(base / "data"),
          settings_store(default_settings(data)),
          access(make_access(server.client(token))),
          service(PlayService::create(
              data, access, events, std::move(clock), settings_store,
              PlayServiceConfig{
                  "pc",
                  saves::roots::SaveRootDirs{home, home / "Documents", saves::roots::OsKind::linux},
                  std::chrono::milliseconds(10), std::chrono::seconds(30), retry, nullptr,
                  exit.get_token(), answer_wait})) {
        std::filesystem::create_directories(home);
    }
    ~Computer() { shutdown(*service); }

    // A copy of the stand-in game installed as `slug` in the library folder.
    std::filesystem::path install(std::string slug, std::string game_id,
                                  std::vector<std::string> args,
                                  contracts::GameChannel channel = contracts::GameChannel::stable) {
        const auto dir = data.parent_path() / "library" / slug;
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(test_game, dir / "game",
                                   std::filesystem::copy_options::overwrite_existing);
        const auto done = fixture::install_folder(
            dir, {std::move(slug), std::move(game_id), "game", std::move(args), "", channel});
        EXPECT_TRUE(done.has_value()) << done.error();
        return dir;
    }

    // Ticks or unticks "Don't sync cloud saves" in the game's launch options, as the page does.
    void skip_cloud_saves(std::string_view slug, bool skip) {
        std::filesystem::create_directories(data);
        const auto saved = settings_store->update([&](settings::Settings& current) {
            auto options = options::get(current, slug);
            options.skipCloudSaves = skip;
            return options::set(current, slug, options).has_value();
        });
        ASSERT_TRUE(saved.has_value());
    }

    bool idle(std::string_view slug) {
        return service->wait_idle(slug,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }

    std::filesystem::path home;
    std::filesystem::path data;
    std::shared_ptr<settings::SettingsStore> settings_store;
    // The launcher's exit, as the shell requests it.
    std::stop_source exit;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<DirectAccess> access;
    std::shared_ptr<PlayService> service;
};

// 300 save files "old {i}" in `root`, then a real replace of them by "new {i}", killed once the
// first has moved aside: the folder waits to be put back. False when every try got to its end
// before the kill.
inline bool replace_cut_short(const std::filesystem::path& root) {
    std::vector<saves::UnpackedFile> files;
    for (int i = 0; i < 300; ++i) {
        files.push_back({"s" + std::to_string(i) + ".sav", "new " + std::to_string(i)});
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        for (int i = 0; i < 300; ++i) {
            core::testing::write_file(root / ("s" + std::to_string(i) + ".sav"),
                                      "old " + std::to_string(i));
        }
        const auto listing = saves::fingerprint(root, {{"**"}}, {});
        if (!listing) {
            return false;
        }
        saves::testing::replace_killed_mid_move(*listing, files, root / "s0.sav");
        if (std::filesystem::exists(saves::staging_folder(root) / "journal.json")) {
            return true;
        }
    }
    return false;
}

// Every file below `folder` (a staging folder inside it too) with what it holds.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            found[entry.path().lexically_relative(folder).string()] =
                core::testing::read_file(entry.path());
        }
    }
    return found;
}

// The server's stats member as compact JSON.
inline std::string stat(saves::testing::RefServer& server, std::string_view key) {
    const auto stats = json::parse(server.control(net::Method::get, "/stats"));
    if (!stats || stats->find(key) == nullptr) {
        return "";
    }
    return json::write_value(*stats->find(key));
}

}  // namespace play::testing
