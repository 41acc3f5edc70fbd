/*
 * Checks how an installed.json is written, read back and refused, using real folders in a
 * temporary directory. Most tests build a signed manifest with the fixture, put it on disk through
 * state::write or install_directly, then damage the record or its surroundings and compare the
 * exact error. Others pass manifests straight to the verifying functions, or check the JSON text
 * of an InstalledGame. Since messages are compared word for word, rewording an error in the code
 * breaks tests here.
 */
#include "install/state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "files/path_text.h"
#include "install_testing/fixture.h"
#include "json/codec.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using namespace install::fixture;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// The fixture's envelopes have to verify against these keys, otherwise the tests that expect
// success would stop at the envelope.
const contracts::TrustedKeys keys = production_keys();

// Two files of five bytes each, so the total size is 10, which the game folder test expects as
// sizeBytes. That test also expects data/level.pak as the executable.
Build small_build(std::string_view slug = "star-fox-2", int build = 1) {
    return make_build(slug, build_id(build), {{"game", "hello"}, {"data/level.pak", "level"}});
}

// Folds success into "ok", so a test can compare one string and a wrong success shows up as a
// readable mismatch.
std::string error_text(const std::expected<LoadedState, DownloadError>& result) {
    return result ? "ok" : result.error().message();
}

TEST(InstalledState, NothingInstalled) {
    TempDir tmp;
    const fs::path game = tmp / "star-fox-2";
    fs::create_directory(game);
    // The game folder exists but has no launcher folder, so the error comes from open_game's walk
    // and not from reading the file.
    EXPECT_EQ(state::read(keys, game, "star-fox-2").error(),
              DownloadError(DownloadError::NotInstalled{}));
    EXPECT_FALSE(state::exists(game));
    EXPECT_EQ(state::swap_id(game), std::nullopt);
}

TEST(InstalledState, WriteThenReadGivesTheVerifiedManifest) {
    TempDir tmp;
    const fs::path game = tmp / "star-fox-2";
    const Build build = small_build();
    // The game folder is not there yet: this also covers that write creates it along with the
    // launcher folder.
    ASSERT_TRUE(state::write(game, installed_state(build, "5-6-7")));
    auto loaded = state::read(keys, game, "star-fox-2");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->manifest, build.manifest);
    EXPECT_EQ(loaded->state.swapId, "5-6-7");
    EXPECT_TRUE(state::exists(game));
    EXPECT_EQ(state::swap_id(game), "5-6-7");
    const std::string text = read_file(game / ".tovrin/installed.json");
    // Fixes the layout on disk: indented by two spaces, schema first, and no newline after the
    // closing brace.
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,"));
    EXPECT_TRUE(text.ends_with("}"));
}

// Each case starts from a valid record and changes it so that one particular check in `read`
// fails, which the expected text identifies.
TEST(InstalledState, RefusesStatesThatDoNotProveTheInstall) {
    const Build build = small_build();
    const Build other_game = small_build("other-game");
    struct Case {
        std::string name;
        std::function<void(install::InstalledState&)> change;
        std::string expected;
    };
    // The signature case writes A, or B if an A is already there, so the character is sure to
    // change.
    const std::vector<Case> cases{
        {"schema 2", [](auto& s) { s.schema = 2; }, "install state unreadable: schema 2"},
        {"edited build id", [](auto& s) { s.buildId = build_id(9); },
         "install state unreadable: state does not match its manifest"},
        {"changed signature",
         [](auto& s) { s.envelope.sig[5] = s.envelope.sig[5] == 'A' ? 'B' : 'A'; },
         "install state unreadable: manifest rejected: bad-signature at envelope"},
        {"other game's state", [&](auto& s) { s = installed_state(other_game, "1-1-1"); },
         "install state unreadable: state is for other-game"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path game = tmp / "star-fox-2";
        install::InstalledState record = installed_state(build, "1-2-3");
        c.change(record);
        ASSERT_TRUE(state::write(game, record));
        EXPECT_EQ(error_text(state::read(keys, game, "star-fox-2")), c.expected) << c.name;
        // swap_id verifies nothing, so it still finds an id in states that `read` refuses.
        // Recovery of a swap depends on that.
        EXPECT_TRUE(state::swap_id(game).has_value()) << c.name;
    }
    // Another game's state is a kind of its own, so callers need not read the text.
    TempDir tmp;
    ASSERT_TRUE(state::write(tmp / "star-fox-2", installed_state(other_game, "1-1-1")));
    EXPECT_EQ(state::read(keys, tmp / "star-fox-2", "star-fox-2").error(),
              DownloadError(DownloadError::StateOfOtherGame{"other-game"}));
}

TEST(InstalledState, DamagedJsonNamesWhereTheReaderStopped) {
    TempDir tmp;
    const fs::path game = tmp / "star-fox-2";
    fs::create_directories(game / ".tovrin");
    write_file(game / ".tovrin/installed.json", "{\"schema\": 1,\n  \"gameSlug\": nul}");
    const std::string text = error_text(state::read(keys, game, "star-fox-2"));
    EXPECT_TRUE(text.starts_with("install state unreadable: ")) << text;
    EXPECT_NE(text.find(" at line 2 column "), std::string::npos) << text;
}

TEST(InstalledState, LinksAreNeverFollowed) {
    TempDir tmp;
    const fs::path sentinel = tmp / "sentinel";
    fs::create_directories(sentinel);
    install_directly(sentinel, small_build());  // a real state outside the game folder
    // Kept to show at the end that the refused write did not reach the real state through the
    // link.
    const std::string before = read_file(sentinel / ".tovrin/installed.json");

    const fs::path game = tmp / "star-fox-2";
    fs::create_directory(game);
    fs::create_directory_symlink(sentinel / ".tovrin", game / ".tovrin");
    // The game folder is real and only the launcher folder is a link, so the walk fails and
    // folder_error words the refusal.
    EXPECT_EQ(error_text(state::read(keys, game, "star-fox-2")),
              "unsafe path: " + (game / ".tovrin").string() + " is a symlink");
    // Writing may create the launcher folder, but must not accept a link in its place.
    EXPECT_FALSE(state::write(game, installed_state(small_build(), "9-9-9")));
    EXPECT_FALSE(state::exists(game));
    EXPECT_EQ(read_file(sentinel / ".tovrin/installed.json"), before);

    // Here the game folder itself is the link, which check_dir refuses before anything is opened.
    const fs::path linked_game = tmp / "linked";
    fs::create_directory_symlink(sentinel, linked_game);
    EXPECT_EQ(error_text(state::read(keys, linked_game, "star-fox-2")),
              "unsafe path: " + linked_game.string() + " is a symlink");
}

TEST(InstalledState, HostileEntriesInTheLauncherFolder) {
    TempDir tmp;
    const fs::path game = tmp / "star-fox-2";
    fs::create_directories(game / ".tovrin");
    // A pipe in the file's place is refused at once instead of holding the read.
    ASSERT_EQ(::mkfifo((game / ".tovrin/installed.json").c_str(), 0600), 0);
    // A pipe is present but not readable as a state, so it must not pass for NotInstalled.
    EXPECT_TRUE(state::read(keys, game, "star-fox-2").error().is<DownloadError::StateUnreadable>());
    fs::remove(game / ".tovrin/installed.json");

    // A hard link under the temporary name is replaced, not written through.
    write_file(tmp / "outside", "outside");
    // The name ends in this process's own id because that is the temporary name the write below
    // will use.
    fs::create_hard_link(tmp / "outside",
                         game / ".tovrin" / (".installed.json.tmp-" + std::to_string(::getpid())));
    ASSERT_TRUE(state::write(game, installed_state(small_build(), "1-1-1")));
    // Both names share one file, so writing through the link would have changed this text.
    EXPECT_EQ(read_file(tmp / "outside"), "outside");
    EXPECT_TRUE(state::read(keys, game, "star-fox-2"));
}

TEST(InstalledState, AWriteRemovesWhatAGoneWriterLeftAtItsTemporaryName) {
    TempDir tmp;
    const fs::path game = tmp / "star-fox-2";
    // This process must still be running during the write, since its temporary file stands for a
    // writer at work.
    const core::testing::WaitingChild live;
    ASSERT_GT(live.pid(), 0);
    const pid_t gone = core::testing::gone_pid();
    ASSERT_GT(gone, 0);
    const auto temp_of = [&](pid_t pid) {
        return game / ".tovrin" / (".installed.json.tmp-" + std::to_string(pid));
    };
    fs::create_directories(game / ".tovrin");
    write_file(temp_of(gone), "stale");
    write_file(temp_of(live.pid()), "a writer at work");
    // The write uses a third name, with this process's id, so neither planted file is simply
    // overwritten. What happens to each depends on whether its process still runs.
    ASSERT_TRUE(state::write(game, installed_state(small_build(), "1-1-1")));
    EXPECT_FALSE(fs::exists(temp_of(gone)));
    EXPECT_EQ(read_file(temp_of(live.pid())), "a writer at work");
}

// The envelope is properly signed, so the refusal comes from the path check. Installing such a
// manifest would put a game file where the launcher keeps its state.
TEST(InstalledState, VerifyRefusesAManifestNamingTheLauncherFolder) {
    const Build build =
        make_build("star-fox-2", build_id(1), {{"game", "x"}, {".tovrin/installed.json", "y"}});
    auto verified = state::verify_manifest(keys, build.envelope);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(),
              "unsafe path: .tovrin/installed.json: reserved for the launcher");
}

TEST(InstalledState, CheckManifestAgainstTheJob) {
    const Build build = small_build("star-fox-2", 1);
    struct Case {
        std::string advertised;
        std::string slug;
        contracts::Platform platform;
        std::string expected;
    };
    // The manifest stays the same in every row: build 1 of star-fox-2 for linux_x64. The first row
    // matches it, and each later row alters one value of the job, so each comparison is tested
    // alone.
    const std::vector<Case> cases{
        {build_id(1), "star-fox-2", contracts::Platform::linux_x64, "ok"},
        {build_id(1), "other-game", contracts::Platform::linux_x64,
         "wrong build: manifest is for star-fox-2"},
        {build_id(1), "star-fox-2", contracts::Platform::windows_x64,
         "wrong build: manifest is for another platform"},
        {build_id(2), "star-fox-2", contracts::Platform::linux_x64,
         "wrong build: manifest is build " + build_id(1) + ", not " + build_id(2)},
    };
    for (const Case& c : cases) {
        auto checked =
            check_manifest(keys, {c.advertised, "1.0.0", build.envelope}, c.slug, c.platform);
        EXPECT_EQ(checked ? "ok" : checked.error().message(), c.expected);
    }
    contracts::Envelope tampered = build.envelope;
    // Slug, platform and build id still match, so only the envelope check can refuse this one.
    tampered.kid = "someone-else";
    auto refused = check_manifest(keys, {build_id(1), "1.0.0", tampered}, "star-fox-2",
                                  contracts::Platform::linux_x64);
    EXPECT_EQ(refused.error(),
              DownloadError(DownloadError::ManifestRejected{"unknown-kid", "envelope"}));
}

TEST(InstalledState, ReadGameFolderListsOnlyTrueInstalls) {
    TempDir tmp;
    install_directly(tmp / "star-fox-2", small_build());
    // The state inside is genuine but names star-fox-2, so it must not be listed under this
    // folder's name.
    install_directly(tmp / "Foo", small_build());
    install_directly(tmp / "copied", small_build());  // names star-fox-2 inside
    write_file(tmp / "plain-file", "x");
    auto game = state::read_game_folder(keys, tmp.path(), "star-fox-2");
    ASSERT_TRUE(game);
    EXPECT_EQ(game->buildId, build_id(1));
    // The size is the sum of the manifest's files, 5 bytes of "hello" plus 5 of "level".
    EXPECT_EQ(game->sizeBytes, 10u);
    EXPECT_EQ(game->launchExe, "data/level.pak");
    EXPECT_EQ(game->dir, tmp / "star-fox-2");
    // "missing" was never created, and "plain-file" is no folder. Both give an empty result, just
    // like the two folders with a foreign state.
    for (const char* name : {"Foo", "copied", "plain-file", "missing"}) {
        EXPECT_FALSE(state::read_game_folder(keys, tmp.path(), name)) << name;
    }
}

TEST(InstalledGame, AnswerHoldsThePathsAsTextOrIsRefused) {
    InstalledGame game{"g",
                       "/games",
                       "/games/g",
                       "b",
                       "1.0",
                       contracts::GameChannel::beta,
                       contracts::Platform::linux_x64,
                       1700000000,
                       4096,
                       "bin/game"};
    // Compares the whole text, so a renamed or reordered key, or a changed spelling of channel or
    // platform, fails here.
    EXPECT_EQ(fsutil::write_with_paths(std::vector{game}),
              R"([{"gameSlug":"g","library":"/games","dir":"/games/g","buildId":"b",)"
              R"("version":"1.0","channel":"beta","platform":"linux-x64","installedAt":1700000000,)"
              R"("sizeBytes":4096,"launchExe":"bin/game"}])");
    // The byte c3 opens a two-byte UTF-8 sequence that never ends. One such path refuses the whole
    // answer, though the other fields are still valid.
    game.dir = "/games/\xc3";
    EXPECT_EQ(fsutil::write_with_paths(std::vector{game}).error().message(),
              "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace install
