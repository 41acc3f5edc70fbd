// A library folder whose drive stops answering (bindfs over a temp folder, its daemon stopped),
// listed before a local one: the local folder's claims, games, adds and removals go on at once,
// the listing says which folder isn't answering, and whatever acts on the stuck one gives up
// after the bound with a sentence that says so; once it answers again it is used as before.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install_testing/fixture.h"
#include "library/failures.h"
#include "library/library_dirs.h"
#include "library/marks.h"
#include "library/seen_games.h"
#include "testing/fixture_required.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"

namespace library_dirs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string outcome(const std::expected<void, DownloadError>& result) {
    return result ? std::string("ok") : result.error().message();
}

class StuckFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!drive_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error());
        }
        fs::create_directories(root_ / "downloads");
        fs::create_directories(local_);
        dirs_.libraries_file = root_ / "downloads" / "libraries.json";
        dirs_.default_folder = std::nullopt;
        dirs_.keys = install::production_keys();
        dirs_.patience = {1s, {}, std::make_shared<fsutil::StuckFolders>()};
    }

    // Runs `work` with a generous guard: without the bound it would wait for the drive for good,
    // so past the guard the drive is resumed (the work then ends) and the test fails.
    template <class Work>
    auto guarded(const std::string& what, Work work) {
        auto done = std::async(std::launch::async, std::move(work));
        if (done.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << what << " waited for the drive that doesn't answer";
            drive_.resume();
        }
        return done.get();
    }

    core::testing::TempDir temp_;
    const fs::path root_ = fs::canonical(temp_.path());
    core::testing::StuckDrive drive_{root_ / "store", root_ / "share"};
    const fs::path stuck_ = root_ / "share" / "games";
    const fs::path local_ = root_ / "local" / "games";
    LibraryDirs dirs_;
};

TEST_F(StuckFolderTest, OnlyWhatActsOnTheStuckFolderWaitsAndOnlyForTheBound) {
    ASSERT_TRUE(add(dirs_, stuck_.string()));
    ASSERT_TRUE(add(dirs_, local_.string()));
    ASSERT_EQ(outcome(claim(dirs_, local_, Missing::make)), "ok");
    auto build = install::fixture::make_build("local-game", install::fixture::build_id(1),
                                              {{"game", "binary", true}}, 4096);
    install::fixture::install_directly(local_ / "local-game", build);

    drive_.stop();
    const std::string not_answering =
        base::fill(failures::not_answering.sentence, {stuck_.string()});

    // The stuck folder's claim gives up after the bound and says why.
    const auto began = Clock::now();
    EXPECT_EQ(guarded("the stuck folder's claim",
                      [&] { return outcome(claim(dirs_, stuck_, Missing::make)); }),
              not_answering);
    EXPECT_GE(Clock::now() - began, 1s);

    // The listing names it as not answering and shows the local folder as it is.
    const auto listed = guarded("the listing", [&] { return listing(dirs_); });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, stuck_);
    EXPECT_EQ(listed[0].notAnswering, true);
    EXPECT_FALSE(listed[0].availableBytes);
    EXPECT_EQ(listed[1].path, local_);
    EXPECT_EQ(listed[1].notAnswering, std::nullopt);
    EXPECT_EQ(listed[1].games, 1u);
    EXPECT_TRUE(listed[1].availableBytes);

    // The local folder goes on: its claim, its games, another folder added and removed.
    const auto local_began = Clock::now();
    EXPECT_EQ(guarded("the local folder's claim",
                      [&] { return outcome(claim(dirs_, local_, Missing::make)); }),
              "ok");
    const auto found =
        guarded("the local game", [&] { return find_installed(dirs_, "local-game"); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->library, local_);
    EXPECT_EQ(guarded("the games", [&] { return installed_games(dirs_).size(); }), 1u);
    const fs::path other = root_ / "other" / "games";
    EXPECT_TRUE(guarded("an add", [&] { return add(dirs_, other.string()).has_value(); }));
    EXPECT_TRUE(
        guarded("a removal", [&] { return remove(dirs_, other.string(), {}).has_value(); }));
    // Each of those is at once: the stuck folder's touches are known to be stuck.
    EXPECT_LT(Clock::now() - local_began, 10s);

    // Removing the stuck folder itself is refused: whether games are installed there can't be
    // told.
    const auto removed =
        guarded("the stuck folder's removal", [&] { return remove(dirs_, stuck_.string(), {}); });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), not_answering);

    // Answering again, it is used as before.
    drive_.resume();
    for (const auto end = Clock::now() + 30s;
         dirs_.patience.stuck->contains(stuck_) && Clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(outcome(claim(dirs_, stuck_, Missing::make)), "ok");
    EXPECT_EQ(listing(dirs_)[0].notAnswering, std::nullopt);
}

// The first claim of a local folder, recorded nowhere yet, while two recorded library folders are
// on shares that don't answer: their records tell that neither can be the local folder, so
// neither is touched and the claim is done well within the bound of one.
// Two library folders on shares that the tests stop, and their store.
class TwoShares : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto* drive : {&first, &second}) {
            if (!drive->mounted()) {
                TOVRIN_FIXTURE_UNAVAILABLE(drive->error());
            }
        }
        dirs.libraries_file = root / "downloads" / "libraries.json";
        dirs.keys = install::production_keys();
    }

    core::testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    core::testing::StuckDrive first{root / "store-1", root / "share-1"};
    core::testing::StuckDrive second{root / "store-2", root / "share-2"};
    LibraryDirs dirs;
};

TEST_F(TwoShares, AClaimOfAnotherFolderTouchesNoStuckOne) {
    dirs.patience = {5s, {}, std::make_shared<fsutil::StuckFolders>()};
    ASSERT_TRUE(add(dirs, (first.at() / "games").string()));
    ASSERT_TRUE(add(dirs, (second.at() / "games").string()));
    ASSERT_EQ(load_marks(dirs).marks.size(), 2u);
    first.stop();
    second.stop();

    const fs::path local = root / "local" / "games";
    const auto began = Clock::now();
    EXPECT_EQ(outcome(claim(dirs, local, Missing::make)), "ok");
    EXPECT_LT(Clock::now() - began, dirs.patience.bound);
    EXPECT_TRUE(fs::is_regular_file(local / mark_name));
    EXPECT_EQ(load_marks(dirs).marks.size(), 3u);

    // The first listing and the first look for a game after the shares stopped ask them all at
    // once: one bound together, not one each.
    LibraryDirs fresh = dirs;
    fresh.default_folder = local;
    fresh.patience.stuck = std::make_shared<fsutil::StuckFolders>();
    const auto listed = Clock::now();
    const auto folders = listing(fresh);
    EXPECT_LT(Clock::now() - listed, fresh.patience.bound * 3 / 2);
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_FALSE(folders[0].notAnswering);
    EXPECT_TRUE(folders[1].notAnswering && folders[2].notAnswering);
    fresh.patience.stuck = std::make_shared<fsutil::StuckFolders>();
    const auto looked = Clock::now();
    EXPECT_FALSE(find_installed(fresh, "some-game"));
    EXPECT_LT(Clock::now() - looked, fresh.patience.bound * 3 / 2);
}

// Where a game is installed, asked while two recorded library folders are on shares that don't
// answer: a game the records put on neither is found, or not, at once; one the records put on a
// share is refused naming that share once the bound has passed, never taken as not installed.
TEST_F(TwoShares, AGameIsLocatedByTheRecordsOfFoldersThatDontAnswer) {
    const fs::path local = root / "local" / "games";
    const fs::path shared = first.at() / "games";
    fs::create_directories(local);
    dirs.default_folder = local;
    dirs.patience = {5s, {}, std::make_shared<fsutil::StuckFolders>()};
    ASSERT_TRUE(add(dirs, shared.string()));
    ASSERT_TRUE(add(dirs, (second.at() / "games").string()));
    for (const auto& [library, slug] :
         {std::pair(local, "local-game"), std::pair(shared, "on-share")}) {
        auto build = install::fixture::make_build(slug, install::fixture::build_id(1),
                                                  {{"game", "binary", true}}, 4096);
        install::fixture::install_directly(library / slug, build);
    }
    ASSERT_EQ(listing(dirs).size(), 3u);
    first.stop();
    second.stop();

    const auto began = Clock::now();
    const auto nowhere = locate(dirs, "some-game");
    ASSERT_TRUE(nowhere);
    EXPECT_EQ(*nowhere, std::nullopt);
    const auto found = locate(dirs, "local-game");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->library, local);
    // A glance at the shares, together: not their bound.
    EXPECT_LT(Clock::now() - began, dirs.patience.bound)
        << "a share the records rule out was waited for";

    const auto refused = locate(dirs, "on-share");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              base::fill(failures::not_answering.sentence, {shared.string()}));
    EXPECT_GE(Clock::now() - began, dirs.patience.bound);
    // Known not to answer now: refused at once.
    const auto again = Clock::now();
    EXPECT_FALSE(locate(dirs, "on-share"));
    EXPECT_LT(Clock::now() - again, 1s);
}

// A game put by hand into a folder that the records say doesn't hold it, on a share that answers
// slowly (5 ms of every 0.9 s, each call waiting up to that long): the look for it is an answer
// however slow, so the game is found there and no second copy goes into the default folder.
TEST_F(TwoShares, AGameOnASlowShareThatTheRecordsMissIsFound) {
    const fs::path local = root / "local" / "games";
    const fs::path shared = first.at() / "games";
    fs::create_directories(local);
    dirs.default_folder = local;
    dirs.patience = {10s, {}, std::make_shared<fsutil::StuckFolders>()};
    ASSERT_TRUE(add(dirs, shared.string()));
    ASSERT_EQ(listing(dirs).size(), 2u);
    ASSERT_EQ(seen_in(load_seen(dirs), shared), std::vector<std::string>{});
    auto build = install::fixture::make_build("by-hand", install::fixture::build_id(1),
                                              {{"game", "binary", true}}, 4096);
    install::fixture::install_directly(root / "store-1" / "games" / "by-hand", build);

    // Asleep as the look starts, for the rest of one of its periods: the first call waits that
    // long for its answer, and every call after it up to a period.
    first.stop();
    auto looking = std::async(std::launch::async, [&] { return locate(dirs, "by-hand"); });
    std::this_thread::sleep_for(900ms);
    first.slow(5ms, 900ms);
    if (looking.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the look waited past the bound";
        first.resume();
    }
    const auto found = looking.get();
    first.resume();
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(*found) << "taken as not installed";
    EXPECT_EQ((*found)->library, shared);
    EXPECT_EQ(seen_in(load_seen(dirs), shared), std::vector<std::string>{"by-hand"});
}

}  // namespace
}  // namespace library_dirs
