// The account service under concurrent use: offline-mode switches racing another settings
// writer, simultaneous failed contacts, and image prefetches running while the service goes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "account_fixture.h"
#include "json/json.h"
#include "offline/account.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace offline {
namespace {

namespace fs = std::filesystem;
using core::testing::Request;
using core::testing::Response;
using core::testing::TempDir;
using testing::AccountKit;

TEST(ConcurrencyAccount, OfflineModeSwitchesKeepAConcurrentLaunchOptionsWrite) {
    TempDir dir;
    const fs::path data = dir / "data";
    AccountKit kit;
    auto options = kit.options(data);
    options.settings =
        std::make_shared<settings::SettingsStore>(data / "settings.json", settings::Settings{});
    auto made = account::create(data, kit.events, options);
    ASSERT_TRUE(made);
    auto& service = **made;

    constexpr int rounds = 25;
    std::jthread switcher([&] {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_TRUE(service.set_offline_mode(i % 2 == 0));
        }
    });
    std::jthread launch_options([&] {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_TRUE(options.settings->update([i](settings::Settings& s) {
                s.kept.insert_or_assign("gameOptions", json::Value(static_cast<std::uint64_t>(i)));
                return true;
            }));
        }
    });
    switcher.join();
    launch_options.join();

    auto file = settings::parse(data / "settings.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file->kept.find("gameOptions"), json::Value(static_cast<std::uint64_t>(rounds - 1)));
    EXPECT_TRUE(account::load_settings(*file).offlineMode);  // the last switch: round 24, on
    EXPECT_TRUE(service.offline_mode());
}

TEST(ConcurrencyAccount, SimultaneousFailuresPublishOnce) {
    TempDir dir;
    AccountKit kit;
    auto made = account::create(dir / "data", kit.events, kit.options(dir / "data"));
    ASSERT_TRUE(made);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { (*made)->refresh_online(false); });
    }
    threads.clear();
    EXPECT_EQ(kit.events->lines().size(), 1u);
    EXPECT_FALSE((*made)->online());
}

TEST(ConcurrencyAccount, PrefetchesFromManyThreadsAndAServiceThatGoesMidway) {
    core::testing::trust_test_ca();
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, 'p');
    core::testing::HttpsServer server(
        [&](const Request&, Response& response) { response.set_content(png, "image/png"); });
    TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    core::testing::write_file(
        data / "settings.json",
        R"({"schemaVersion":1,"account":{"apiUrl":")" + server.base_url() + R"("}})");
    AccountKit kit;

    auto page = [&](int from, int to) {
        json::Array games;
        for (int i = from; i < to; ++i) {
            json::Object game;
            game.insert_or_assign("capsuleUrl",
                                  json::Value(server.base_url() + "/img/" + std::to_string(i)));
            games.push_back(json::Value(std::move(game)));
        }
        return json::Value(std::move(games));
    };
    {
        auto made = account::create(data, kit.events, kit.options(data));
        ASSERT_TRUE(made) << made.error().message();
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] { (*made)->prefetch_images(page(t * 5, t * 5 + 10)); });
        }
        threads.clear();
        (*made)->wait_for_prefetch();
        for (int i = 0; i < 25; ++i) {
            EXPECT_TRUE(images::is_cached((*made)->image_store(),
                                          server.base_url() + "/img/" + std::to_string(i)));
        }
    }
    // Started and dropped at once: the service stops and joins its jobs on the way out.
    auto made = account::create(data, kit.events, kit.options(data));
    ASSERT_TRUE(made);
    (*made)->prefetch_images(page(100, 150));
    made->reset();
}

}  // namespace
}  // namespace offline
