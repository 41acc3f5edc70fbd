// tovrin-engine with the account chunk source (`--api`) against the reference server: a demo
// game in the test user's library installs from the command line with the server's own links,
// checks as intact and uninstalls; a refused token or game fails without installing anything.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_child.h"
#include "testing/refserver_process.h"
#include "testing/refserver_required.h"
#include "testing/temp_dir.h"
#include "tovrin/build_config.h"

namespace {

namespace fs = std::filesystem;
using core::testing::RefServerProcess;
using core::testing::TempDir;

using engine_test::Ran;
using engine_test::run_engine;

// Drives the engine binary as a child process against one live reference server, judging it by
// exit status, the JSON on standard output and the files left on disk. The server and its data
// directory are static, so one start serves the whole suite, while games_ is a plain member and
// therefore fresh for each test. Both tests build their command line with install_args, which
// dereferences server_ and so relies on SetUp having checked it.
class EngineApiMode : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_ = std::make_unique<TempDir>();
        auto started =
            RefServerProcess::start({"--data", (data_->path() / "server").string(), "--key-dir",
                                     tovrin::build_config::dev_key_dir, "--demo"});
        // A failed start is only recorded here; SetUp then reports its text for each test.
        if (started) {
            server_ = std::make_unique<RefServerProcess>(std::move(*started));
        } else {
            start_error_ = started.error();
        }
    }
    static void TearDownTestSuite() {
        // The server is dropped before the directory that holds its --data folder, so the folder
        // does not go while the server object still uses it.
        server_.reset();
        data_.reset();
    }
    void SetUp() override {
        if (!server_) {
            TOVRIN_REFSERVER_UNAVAILABLE("the reference server did not start: " + start_error_);
        }
    }

    // No --token is passed, so the engine falls back to its default one. Options are name and
    // value pairs in any order, which lets a test append more at the end.
    std::vector<std::string> install_args(const std::string& slug, const fs::path& target) const {
        return {"install",       "--api", server_->base_url(), "--game",        slug, "--target",
                target.string(), "--ca",  server_->ca_file(),  "--connections", "4"};
    }

    TempDir games_;
    static inline std::unique_ptr<TempDir> data_;
    static inline std::unique_ptr<RefServerProcess> server_;
    static inline std::string start_error_;
};

TEST_F(EngineApiMode, ADemoGameInstallsChecksAndUninstalls) {
    const fs::path target = games_ / "quiet-harbor";
    const Ran installed = run_engine(install_args("quiet-harbor", target));
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_NE(installed.out.find("\"buildId\""), std::string::npos) << installed.out;
    EXPECT_TRUE(fs::exists(target / ".tovrin" / "installed.json"));
    EXPECT_FALSE(fs::exists(target / ".tovrin" / "staging"));
    struct stat st {};
    ASSERT_EQ(::stat((target / "start.sh").c_str(), &st), 0);
    // Checks that the install set the file's mode as well as its content: the owner must be able
    // to run start.sh.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    const Ran verified =
        run_engine({"verify", "--target", target.string(), "--game", "quiet-harbor"});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("\"damaged\":[]"), std::string::npos) << verified.out;

    // A copy in a folder of another name: without --game the state names the game.
    const fs::path copy = games_ / "bench-copy";
    // After the rename the folder name no longer equals the slug, so a check that took the game
    // from the folder would fail here.
    fs::rename(target, copy);
    const Ran copied = run_engine({"verify", "--target", copy.string()});
    EXPECT_EQ(copied.status, 0) << copied.out;
    EXPECT_NE(copied.out.find("\"damaged\":[]"), std::string::npos) << copied.out;
    // The state belongs to quiet-harbor, so asking for another slug must fail even though the
    // files are intact.
    const Ran named = run_engine({"verify", "--target", copy.string(), "--game", "bench-copy"});
    EXPECT_NE(named.status, 0) << named.out;
    // Moved back so that the next install finds the existing state at its target.
    fs::rename(copy, target);

    // The same build again: already current.
    const Ran again = run_engine(install_args("quiet-harbor", target));
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("\"alreadyCurrent\":true"), std::string::npos) << again.out;

    const Ran removed = run_engine({"uninstall", "--target", target.string()});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_FALSE(fs::exists(target / "start.sh"));
}

TEST_F(EngineApiMode, AnUnknownTokenOrGameFailsWithNothingInstalled) {
    struct Case {
        std::string slug;
        // None keeps the default token, so those cases fail because of the game and not the login.
        std::optional<std::string> token;
    };
    // A token the server does not know, a game alice has not claimed, a game that is not there.
    const std::vector<Case> cases{{"ember-trail", "not-a-token"},
                                  {"pocket-orbit", std::nullopt},
                                  {"no-such-game", std::nullopt}};
    for (const auto& c : cases) {
        const fs::path target = games_ / c.slug;
        auto args = install_args(c.slug, target);
        if (c.token) {
            args.insert(args.end(), {"--token", *c.token});
        }
        const Ran ran = run_engine(args);
        // Exactly 1 is expected: a usage mistake would give 64 and a binary that could not be
        // executed 127, so neither can pass for a refusal.
        EXPECT_EQ(ran.status, 1) << c.slug << ": " << ran.out;
        EXPECT_NE(ran.out.find("\"error\""), std::string::npos) << ran.out;
        EXPECT_FALSE(fs::exists(target / ".tovrin" / "installed.json")) << c.slug;
    }
}

}  // namespace
