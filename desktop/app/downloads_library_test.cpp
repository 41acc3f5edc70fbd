// The downloads plugin's library folders and bandwidth limit, through the frame over a
// FakeHost with the settings file on a temporary folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "downloads_plugin_fixture.h"

namespace tovrin_launcher_lib {
namespace {

using namespace downloads_testing;
using state::AppState;

// Registers three extra folders, then runs calls that must leave the list of four as it was, and
// ends with the one removal that goes through. The later steps depend on that order: the table
// compares against `all`, and `plain` has to stay registered until the table is done.
TEST(DownloadsPlugin, LibraryFolderCases) {
    DataHome outer;  // where the extra folders live
    // Paths are compared as strings, so the root is resolved first; a symlink in the temporary
    // path would otherwise make equal folders look different.
    const fs::path root = fs::canonical(outer.app_dir().parent_path());
    const fs::path with_game = root / "with-game";
    const fs::path busy = root / "busy";
    const fs::path plain = root / "plain";
    for (const auto& folder : {with_game, busy, plain}) {
        fs::create_directories(folder);
    }
    install(with_game, "kept-game");
    install(with_game, "broken-game");
    // Cuts the record down to a lone brace, which does not parse. The game's folder stays on disk
    // but no longer counts as an installed game.
    Plugin::write(with_game / "broken-game" / ".tovrin" / "installed.json", "{");
    // Open jobs there keep the folders in use; the queue holds them paused.
    const std::string queue =
        queue_file_with({job(1, "queued-one", busy, download::JobStatus::paused),
                         job(2, "queued-two", with_game, download::JobStatus::paused)});
    Plugin p("", queue);
    // `fs::canonical` throws on a missing path, so the default folder has to exist before the next
    // line.
    fs::create_directories(p.games());
    const fs::path games = fs::canonical(p.games());
    auto path_args = [](const fs::path& path) {
        return "{\"path\":" + json::write(path.string()) + "}";
    };
    // An entry without a path becomes an empty string through `text_of`, so it shows up as a
    // mismatch instead of being skipped.
    auto paths = [](const json::Value& list) {
        std::vector<std::string> out;
        for (const auto& folder : list.as_array()) {
            out.push_back(text_of(folder, "path"));
        }
        return out;
    };
    for (const auto& folder : {with_game, busy, plain}) {
        ASSERT_TRUE(p.call("add_library", path_args(folder)).ok) << folder;
    }
    // The default folder comes first, then the added ones in the order they were added.
    const std::vector<std::string> all{games.string(), with_game.string(), busy.string(),
                                       plain.string()};
    const json::Value listed = p.value("list_libraries");
    EXPECT_EQ(paths(listed), all);
    EXPECT_EQ(listed.as_array()[0].find("isDefault")->as_bool(), true);
    EXPECT_EQ(listed.as_array()[1].find("isDefault")->as_bool(), false);
    // Two game folders stand there, but `broken-game` has no readable record, so the count is 1.
    EXPECT_EQ(listed.as_array()[1].find("games")->as_u64(), 1u);
    EXPECT_TRUE(listed.as_array()[1].find("availableBytes")->is_number());

    struct Case {
        const char* command;
        std::string args;
        std::string error;  // empty: answers the unchanged list
    };
    // `plain / "."` names a folder already listed, so adding it changes nothing. `root` contains
    // three libraries and the message names the first of them in list order, `with_game`. That
    // folder also has both a game and a queued job, and the installed game is the reason given;
    // `busy` has just the job, so it shows the other reason.
    const std::vector<Case> cases{
        {"add_library", R"({"path":"relative/games"})",
         "the library folder must be an absolute path"},
        {"add_library", path_args(games), ""},
        {"add_library", path_args(plain / "."), ""},
        {"add_library", path_args(plain / "inner"),
         fmt::format("{} overlaps the library {}", (plain / "inner").string(), plain.string())},
        {"add_library", path_args(root),
         fmt::format("{} overlaps the library {}", root.string(), with_game.string())},
        {"remove_library", path_args(games), "the default library cannot be removed"},
        {"remove_library", path_args(games / "."), "the default library cannot be removed"},
        {"remove_library", path_args(root / "nowhere"), "not a library"},
        {"remove_library", path_args(with_game), "games are installed there; uninstall them first"},
        {"remove_library", path_args(busy), "a download is queued there"},
    };
    for (const Case& c : cases) {
        const shell::Reply reply = p.call(c.command, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(reply.ok) << c.args << ": " << reply.json;
            EXPECT_EQ(paths(*json::parse(reply.json)), all) << c.args;
        } else {
            EXPECT_EQ(reply,
                      (shell::Reply{false, json::write(ipc::CommandError{"library", c.error})}))
                << c.args;
        }
    }
    EXPECT_FALSE(fs::exists(plain / "inner"));  // refused before anything was made

    // `plain` holds neither games nor jobs, so it can go. The answer is the shortened list, and
    // the folder itself stays on disk.
    const json::Value after = p.value("remove_library", path_args(plain));
    EXPECT_EQ(paths(after),
              (std::vector<std::string>{games.string(), with_game.string(), busy.string()}));
    EXPECT_TRUE(fs::is_directory(plain));

    // The damaged state is left out; the other game is listed with its record.
    const json::Value installed = p.value("installed_games");
    // Stops the test here on a wrong count, since the next line indexes the first entry.
    ASSERT_EQ(installed.as_array().size(), 1u);
    const json::Value& game = installed.as_array()[0];
    EXPECT_EQ(text_of(game, "gameSlug"), "kept-game");
    EXPECT_EQ(text_of(game, "library"), with_game.string());
    EXPECT_EQ(text_of(game, "dir"), (with_game / "kept-game").string());
    // These values come from `install()`, which builds with `build_id(1)`, a file named `game` and
    // the stable channel by default.
    EXPECT_EQ(text_of(game, "buildId"), install::fixture::build_id(1));
    EXPECT_EQ(text_of(game, "launchExe"), "game");
    EXPECT_EQ(text_of(game, "channel"), "stable");
}

// Follows three effects of a call separately: the file on disk by its inode, the pushed
// `settings:changed` events by their count, and the running limiter by its value.
TEST(DownloadsPlugin, BandwidthLimitWritesOnlyAChangeAndAppliesAtOnce) {
    Plugin p;
    p.l->listen("settings:changed", 5);
    const fs::path file = p.home.app_dir() / "settings.json";
    // A save that puts a new file in place gives the path another inode, so an equal number later
    // means the file was not replaced. 0 stands for a missing file.
    auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    ASSERT_EQ(p.call("set_bandwidth_limit", R"({"kibPerSecond":2048})"), shell::Reply::null());
    const ino_t written = inode();
    // The argument is in KiB and the limiter counts bytes: 2048 * 1024 = 2097152.
    EXPECT_EQ(p.queue()->limiter().limit(), 2048u * 1024);
    // Moves the limiter away from the saved setting, so that the repeated call has something
    // visible to put right.
    p.queue()->limiter().set_limit(1);
    ASSERT_EQ(p.call("set_bandwidth_limit", R"({"kibPerSecond":2048})"), shell::Reply::null());
    EXPECT_EQ(p.queue()->limiter().limit(), 2048u * 1024);  // set again, though not saved
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(p.l->payloads(5).size(), 1u);
    EXPECT_EQ(p.l->app->state<AppState>()->settings().downloadLimitKib, 2048u);

    // Zero lifts the limit: the limiter holds 0, while the setting becomes absent rather than 0.
    ASSERT_EQ(p.call("set_bandwidth_limit", R"({"kibPerSecond":0})"), shell::Reply::null());
    EXPECT_EQ(p.queue()->limiter().limit(), 0u);
    EXPECT_EQ(p.l->app->state<AppState>()->settings().downloadLimitKib, std::nullopt);
    // Leaving the argument out means the same as zero. The setting is already absent, so the event
    // count stays at the two real changes, 2048 and none.
    ASSERT_EQ(p.call("set_bandwidth_limit", "{}"), shell::Reply::null());
    EXPECT_EQ(p.l->payloads(5).size(), 2u);

    // 4294967296 is 2^32, one more than 32 unsigned bits hold. It is refused as an argument, so
    // the limiter keeps its 0.
    const shell::Reply too_big = p.call("set_bandwidth_limit", R"({"kibPerSecond":4294967296})");
    EXPECT_EQ(
        too_big.json.rfind("\"invalid args `kibPerSecond` for command `set_bandwidth_limit`", 0),
        0u)
        << too_big.json;
    EXPECT_EQ(p.queue()->limiter().limit(), 0u);

    // A settings file that cannot be replaced: the limiter and the settings in memory still
    // change (get_settings tells the limit the downloads run at), nothing is pushed.
    fs::remove(file);
    // A directory now stands under the file's name, and a file cannot be renamed over it. The old
    // file had to go first, or the directory could not be made.
    fs::create_directories(file / "inside");
    const shell::Reply failed = p.call("set_bandwidth_limit", R"({"kibPerSecond":64})");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.json.rfind(R"({"code":"io","message":"io: settings file: )", 0), 0u)
        << failed.json;
    EXPECT_EQ(p.queue()->limiter().limit(), 64u * 1024);
    EXPECT_EQ(p.l->app->state<AppState>()->settings().downloadLimitKib, 64u);
    EXPECT_EQ(p.l->payloads(5).size(), 2u);
}

}  // namespace
}  // namespace tovrin_launcher_lib
