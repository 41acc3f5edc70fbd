// Library folders on real temp folders with links and installed games.
#include "library/library_dirs.h"

#include <sys/statvfs.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/fsutil.h"
#include "files/path_text.h"
#include "install_testing/fixture.h"
#include "library/seen_games.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"
#include "testing/temp_dir.h"

namespace library_dirs {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

class LibraryDirsTest : public ::testing::Test {
  protected:
    LibraryDirsTest() {
        fs::create_directories(default_folder());
        fs::create_directories(temp_.path() / "downloads");
        dirs_.libraries_file = temp_.path() / "downloads" / "libraries.json";
        dirs_.default_folder = default_folder();
        dirs_.keys = install::production_keys();
    }
    fs::path root() const { return fs::canonical(temp_.path()); }
    fs::path default_folder() const { return temp_.path() / "games"; }
    std::string error_of(const std::expected<fs::path, DownloadError>& result) {
        return result ? std::string("ok") : result.error().message();
    }
    void install_game(const fs::path& library, std::string_view slug) {
        auto build = install::fixture::make_build(slug, install::fixture::build_id(1),
                                                  {{"game", "binary", true}}, 4096);
        install::fixture::install_directly(library / slug, build);
    }
    static bool never_in_use(const fs::path&) { return false; }

    TempDir temp_;
    LibraryDirs dirs_;
};

TEST_F(LibraryDirsTest, AddRefusesRelativeNestedAndLinkedFolders) {
    struct Case {
        std::string path;
        std::string error;
    };
    fs::create_directories(root() / "elsewhere");
    fs::create_symlink(root() / "elsewhere", root() / "link");
    fs::create_symlink(default_folder(), root() / "to-games");
    const std::vector<Case> cases{
        {"games/lib", "the library folder must be an absolute path"},
        {"", "the library folder must be an absolute path"},
        {(root() / "games" / "inner").string(),
         fmt::format("{} overlaps the library {}", (root() / "games" / "inner").string(),
                     default_folder().string())},
        {root().string(),
         fmt::format("{} overlaps the library {}", root().string(), default_folder().string())},
        {(root() / "link").string(),
         "unsafe path: " + (root() / "link").string() + " is a symlink"},
        // Refused before anything is created: missing parents, a way in through a link, and
        // a ".." that walks out of a folder that would have been made.
        {(root() / "games" / "a" / "b").string(),
         fmt::format("{} overlaps the library {}", (root() / "games" / "a" / "b").string(),
                     default_folder().string())},
        {(root() / "to-games" / "c").string(),
         fmt::format("{} overlaps the library {}", (root() / "games" / "c").string(),
                     default_folder().string())},
        {(root() / "d" / ".." / "games" / "e").string(),
         fmt::format("{} overlaps the library {}", (root() / "games" / "e").string(),
                     default_folder().string())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(add(dirs_, c.path)), c.error) << c.path;
    }
    EXPECT_FALSE(fs::exists(temp_.path() / "games" / "lib"));
    EXPECT_EQ(std::distance(fs::directory_iterator(default_folder()), fs::directory_iterator()), 0);
    EXPECT_FALSE(fs::exists(root() / "d"));
    EXPECT_TRUE(fs::is_symlink(root() / "link"));
    EXPECT_FALSE(fs::exists(dirs_.libraries_file));
}

TEST_F(LibraryDirsTest, AddStoresCanonicalFoldersOnceAndListsDefaultFirst) {
    const fs::path extra = root() / "new" / "deep" / "lib";
    ASSERT_EQ(error_of(add(dirs_, (root() / "new" / "." / "deep" / "lib").string())), "ok");
    EXPECT_TRUE(fs::is_directory(extra));
    // The default again, and a link to the extra one: duplicates, nothing written.
    fs::create_symlink(extra, root() / "alias");
    const auto before = read_file(dirs_.libraries_file);
    EXPECT_EQ(*add(dirs_, default_folder().string()), default_folder());
    EXPECT_EQ(*add(dirs_, extra.string()), extra);
    EXPECT_EQ(find(dirs_, (root() / "alias").string()), extra);
    EXPECT_EQ(read_file(dirs_.libraries_file), before);
    // A sibling whose name begins the same is not nested.
    fs::create_directories(root() / "new" / "deep" / "library");
    EXPECT_EQ(error_of(add(dirs_, (root() / "new" / "deep" / "libr").string())), "ok");

    install_game(extra, "space-game");
    auto listed = listing(dirs_);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].path, default_folder());
    EXPECT_TRUE(listed[0].isDefault);
    EXPECT_FALSE(listed[1].isDefault);
    EXPECT_EQ(listed[1].games, 1u);
    struct statvfs fs_info {};
    ASSERT_EQ(statvfs(extra.c_str(), &fs_info), 0);
    EXPECT_EQ(listed[1].totalBytes, std::uint64_t{fs_info.f_blocks} * fs_info.f_frsize);
    ASSERT_TRUE(listed[1].availableBytes);
}

TEST_F(LibraryDirsTest, RemoveRefusesDefaultGamesAndQueuedDownloads) {
    const fs::path with_game = *add(dirs_, (root() / "a").string());
    const fs::path busy = *add(dirs_, (root() / "b").string());
    const fs::path vanished = *add(dirs_, (root() / "c").string());
    install_game(with_game, "space-game");
    fs::create_symlink(with_game / "space-game", busy / "space-game");  // not a game of b
    fs::remove_all(vanished);                                           // with its mark
    fs::create_symlink(default_folder(), root() / "to-default");
    auto in_use = [&](const fs::path& p) { return p == busy || p == with_game; };

    struct Case {
        fs::path path;
        std::string error;
    };
    const std::vector<Case> cases{
        {root() / "to-default", "the default library cannot be removed"},
        {root() / "nowhere", "not a library"},
        // The system would read it only up to the NUL: another library than the one named.
        {fs::path(with_game.string() + std::string(1, '\0') + "x"), "not a library"},
        {with_game, "games are installed there; uninstall them first"},
        {busy, "a download is queued there"},
    };
    for (const auto& c : cases) {
        auto refused = remove(dirs_, c.path.string(), in_use);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().message(), c.error);
    }
    EXPECT_TRUE(installed_games_in(dirs_.keys, busy).empty());
    ASSERT_TRUE(remove(dirs_, vanished.string(), in_use));
    ASSERT_TRUE(remove(dirs_, busy.string(), never_in_use));
    EXPECT_EQ(load(dirs_), std::vector<fs::path>{with_game});
    EXPECT_TRUE(fs::exists(busy));  // the folder itself stays
    auto games = installed_games(dirs_);
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].gameSlug, "space-game");
}

TEST_F(LibraryDirsTest, ABadFileIsMovedAsideAndAnUnreadableOneIsLeftAlone) {
    write_file(dirs_.libraries_file, "{\"extra\": null}");
    EXPECT_EQ(resolve_all(dirs_), std::vector<fs::path>{default_folder()});
    ASSERT_EQ(error_of(add(dirs_, (root() / "a").string())), "ok");
    EXPECT_EQ(read_file(fs::path(dirs_.libraries_file) += ".corrupt"), "{\"extra\": null}");

    // The array form and a listed folder given twice.
    const std::string twice =
        fmt::format("[[\"{}\", \"{}\"]]", (root() / "a").string(), (root() / "a").string());
    write_file(dirs_.libraries_file, twice);
    EXPECT_EQ(resolve_all(dirs_).size(), 2u);
    ASSERT_TRUE(remove(dirs_, (root() / "a").string(), never_in_use));
    EXPECT_EQ(resolve_all(dirs_).size(), 2u);

    fs::remove(dirs_.libraries_file);
    fs::create_directories(dirs_.libraries_file);
    auto refused = add(dirs_, (root() / "z").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "io");
    EXPECT_TRUE(fs::is_directory(dirs_.libraries_file));
}

TEST_F(LibraryDirsTest, TheCacheRereadsOnlyAStateWhoseFileChanged) {
    install_game(default_folder(), "cached-game");
    install_game(default_folder(), "other-game");
    dirs_.cache = std::make_shared<InstalledCache>();
    ASSERT_EQ(installed_games(dirs_).size(), 2u);

    // Unchanged files are answered from the cache: even keys that trust nothing get them.
    const contracts::TrustedKeys none{};
    auto kept = dirs_.cache->read(none, default_folder(), "cached-game");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->buildId, install::fixture::build_id(1));
    EXPECT_FALSE(install::state::read_game_folder(none, default_folder(), "cached-game"));

    // A new build written the way the engine writes it is read again.
    auto next = install::fixture::make_build("cached-game", install::fixture::build_id(2),
                                             {{"game", "binary 2", true}}, 4096);
    install::fixture::install_directly(default_folder() / "cached-game", next);
    auto games = installed_games(dirs_);
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0].buildId, install::fixture::build_id(2));

    // So is a damaged one, in place: it drops out, and the other game stays.
    write_file(default_folder() / "cached-game" / ".tovrin" / "installed.json", "{");
    games = installed_games(dirs_);
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].gameSlug, "other-game");
    EXPECT_EQ(listing(dirs_)[0].games, 1u);
}

// What the listings found in each folder is recorded, kept up to date by single looks, and read
// back; a file this version doesn't know parts of, or can't read at all, is no refusal.
TEST_F(LibraryDirsTest, ListingsRecordWhatEachFolderHolds) {
    const fs::path extra = root() / "extra";
    ASSERT_TRUE(add(dirs_, extra.string()));
    install_game(default_folder(), "game-a");
    install_game(extra, "game-c");
    install_game(extra, "game-b");
    EXPECT_EQ(load_seen(dirs_), SeenGames{});
    EXPECT_EQ(seen_in(load_seen(dirs_), extra), std::nullopt);

    ASSERT_EQ(listing(dirs_).size(), 2u);
    const SeenGames seen = load_seen(dirs_);
    EXPECT_EQ(seen_in(seen, default_folder()), (std::vector<std::string>{"game-a"}));
    EXPECT_EQ(seen_in(seen, extra / ""), (std::vector<std::string>{"game-b", "game-c"}));

    // A look that finds a game gone, or one come, changes only that game; a folder no listing
    // recorded gets no record from one look.
    fs::remove_all(extra / "game-b");
    ASSERT_TRUE(locate(dirs_, "game-b"));
    install_game(default_folder(), "game-d");
    ASSERT_TRUE(locate(dirs_, "game-d"));
    EXPECT_EQ(seen_in(load_seen(dirs_), extra), (std::vector<std::string>{"game-c"}));
    EXPECT_EQ(seen_in(load_seen(dirs_), default_folder()),
              (std::vector<std::string>{"game-a", "game-d"}));
    record_game(dirs_, root() / "unlisted", "game-e", true);
    EXPECT_EQ(seen_in(load_seen(dirs_), root() / "unlisted"), std::nullopt);

    // Keys this version doesn't know are passed over; a file that doesn't read holds no record
    // and is replaced by the next listing.
    const fs::path file = temp_.path() / "downloads" / std::string(seen_file_name);
    write_file(file, R"({"folders":[{"path":")" + extra.string() +
                         R"(","games":["game-c"],"when":1}],"version":9})");
    EXPECT_EQ(seen_in(load_seen(dirs_), extra), (std::vector<std::string>{"game-c"}));
    write_file(file, "{not json");
    EXPECT_EQ(load_seen(dirs_), SeenGames{});
    installed_games(dirs_);
    EXPECT_EQ(seen_in(load_seen(dirs_), default_folder()),
              (std::vector<std::string>{"game-a", "game-d"}));
}

// A record that can't be read for any reason (a folder in its place, a file past its limit) is
// replaced by the next listing, never left to hold no record for good; a folder there goes with
// what it holds, a link in it not followed.
TEST_F(LibraryDirsTest, ARecordThatCantBeReadIsReplaced) {
    const fs::path extra = root() / "extra";
    ASSERT_TRUE(add(dirs_, extra.string()));
    install_game(extra, "game-b");
    const fs::path file = temp_.path() / "downloads" / std::string(seen_file_name);
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    write_file(outside / "kept", "not the launcher's");
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"a folder",
         [&] {
             fs::create_directories(file / "inner");
             write_file(file / "inner" / "entry", "x");
             fs::create_directory_symlink(outside, file / "link");
         }},
        {"a file past its limit",
         [&] { write_file(file, R"({"folders":[)" + std::string(5 << 20, ' ') + "]}"); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        std::error_code ignored;
        fs::remove_all(file, ignored);
        make();
        EXPECT_EQ(load_seen(dirs_), SeenGames{});
        ASSERT_EQ(listing(dirs_).size(), 2u);
        EXPECT_EQ(seen_in(load_seen(dirs_), extra), (std::vector<std::string>{"game-b"}));
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(read_file(outside / "kept"), "not the launcher's");
    }
}

// Records that a full disk can't take are dropped, not left telling of a folder as it was: a
// game installed there since would otherwise be taken for one the folder doesn't hold.
TEST_F(LibraryDirsTest, RecordsADiskCantTakeAreDroppedWhole) {
    const fs::path extra = root() / "extra";
    ASSERT_TRUE(add(dirs_, extra.string()));
    core::testing::SmallDisk disk(temp_.path() / "downloads", 64 * 1024);
    if (!disk.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    ASSERT_TRUE(save(dirs_, {extra}));  // the list again, on the small disk
    ASSERT_EQ(listing(dirs_).size(), 2u);
    ASSERT_EQ(seen_in(load_seen(dirs_), extra), std::vector<std::string>{});

    ASSERT_TRUE(disk.fill());
    record_game(dirs_, extra, "game-b", true);
    EXPECT_EQ(seen_in(load_seen(dirs_), extra), std::nullopt);
    disk.free();
    ASSERT_EQ(listing(dirs_).size(), 2u);
    EXPECT_EQ(seen_in(load_seen(dirs_), extra), std::vector<std::string>{});
}

TEST(LibraryFolder, AnswerHoldsThePathAsTextOrIsRefused) {
    const LibraryFolder folder{"/games", true, std::nullopt, std::nullopt, 0, std::nullopt};
    EXPECT_EQ(fsutil::write_with_paths(std::vector{folder}),
              R"([{"path":"/games","isDefault":true,"availableBytes":null,"totalBytes":null,)"
              R"("games":0}])");
    // Written only for a folder that didn't answer.
    const LibraryFolder silent{"/share", false, std::nullopt, std::nullopt, 0, true};
    EXPECT_EQ(fsutil::write_with_paths(std::vector{silent}),
              R"([{"path":"/share","isDefault":false,"availableBytes":null,"totalBytes":null,)"
              R"("games":0,"notAnswering":true}])");
    EXPECT_EQ(fsutil::write_with_paths(
                  std::vector<LibraryFolder>{folder, {"/g\xff", false, 1, 2, 3, std::nullopt}})
                  .error()
                  .message(),
              "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace library_dirs
