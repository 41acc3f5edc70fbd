/*
 * Takes an update manager through checks, downloads, installs and channel changes against a
 * scripted service, and compares the returned values, the emitted events and the files on disk. A
 * test first scripts what the service answers, then calls the manager, then looks at the sink, the
 * updates folder and the image. The sink gathers events from the moment the fixture is built, so a
 * test calls clear() before the step whose events it wants to compare. Extra managers built with
 * make() share that sink, the service and the folder with the fixture's own.
 */
#include "update/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_manager.h"

namespace update::manager {
namespace {

using core::testing::folder_names;
using core::testing::read_file;
using core::testing::write_file;
using Strings = std::vector<std::string>;

class UpdateManagerTest : public ::testing::Test, public testing::ManagerFixture {
  protected:
    std::expected<ipc::AvailableUpdate, UpdateError> download() {
        return manager->download([this](std::uint64_t done, std::uint64_t total) {
            last_report = {done, total};
        });
    }
    // Each report overwrites the one before, so after a download this holds the final one.
    std::pair<std::uint64_t, std::uint64_t> last_report;
    // One repeated letter, so a test can build different bytes of the same size by using another
    // letter.
    const std::string package = std::string(150000, 'p');
};

TEST_F(UpdateManagerTest, StartUpDeletesWhatAnEarlierRunLeft) {
    std::filesystem::create_directories(updates);
    write_file(updates / "tovrin-launcher-1.1.0.AppImage", "old");
    write_file(updates / "tovrin-launcher-1.2.0.part", "partial");
    // The fixture's own manager was built before these files existed, so a new one is needed to
    // see the deletion at start-up.
    auto fresh = make(install::AppImage{image});
    EXPECT_TRUE(folder_names(updates).empty());
    EXPECT_FALSE(fresh->status().has_value());
    EXPECT_TRUE(sink->states().empty());

    std::filesystem::remove_all(updates);
    EXPECT_FALSE(make(install::AppImage{image})->status().has_value());  // no folder: fine
}

TEST_F(UpdateManagerTest, CheckDownloadAndInstallWithTheirEvents) {
    service.no_update();
    auto none = manager->check();
    // Two layers: the outer value says that the check worked, the inner one whether there is an
    // update. "Up to date" is a success with an empty inner value.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(sink->states(), (Strings{"checking", "up-to-date"}));

    service.offer("1.2.0", "p", package);
    auto offered = manager->check();
    ASSERT_TRUE(offered.has_value() && offered->has_value());
    EXPECT_EQ((*offered)->version, "1.2.0");
    EXPECT_EQ((*offered)->method, "appimage");
    EXPECT_EQ((*offered)->channel, "stable");
    EXPECT_EQ((*offered)->size, package.size());
    EXPECT_FALSE((*offered)->ready);
    EXPECT_FALSE((*offered)->mandatory);

    sink->clear();
    auto downloaded = download();
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message();
    EXPECT_TRUE(downloaded->ready);
    EXPECT_EQ(sink->states(), (Strings{"downloading 1.2.0", "ready-to-install 1.2.0"}));
    const std::pair<std::uint64_t, std::uint64_t> whole(package.size(), package.size());
    // The final report must be 150000 of 150000, not the last step short of it.
    EXPECT_EQ(last_report, whole);
    EXPECT_TRUE(manager->status()->ready);

    // Already on disk: answered at once, nothing emitted, nothing fetched.
    sink->clear();
    // Read before the call, so that equality afterwards shows that no package request was added.
    const auto fetched = service.package_requests();
    ASSERT_TRUE(download().has_value());
    EXPECT_EQ(service.package_requests(), fetched);
    EXPECT_TRUE(sink->states().empty());

    auto plan = manager->prepare_install(false);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // The package has taken the place of the old launcher at the same path, which is why the plan
    // below names that path.
    EXPECT_EQ(read_file(image), package);
    EXPECT_EQ(plan->args[4], image.string());

    // A retry after a failed restart only gets the plan again; no file is touched.
    std::filesystem::remove(image);
    // With the image deleted, a second install would have to put a file back or fail. Success with
    // no file there shows that the stored plan was returned.
    auto again = manager->prepare_install(false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *plan);
    EXPECT_FALSE(std::filesystem::exists(image));
}

TEST_F(UpdateManagerTest, ChecksKeepOrDropTheDownloadedPackage) {
    service.offer("1.2.0", "p", package);
    // No check() comes first: with no offer known, download() makes the check itself.
    ASSERT_TRUE(download().has_value());
    const auto path = updates / "tovrin-launcher-1.2.0.AppImage";
    ASSERT_TRUE(std::filesystem::exists(path));

    // The same version is offered again, so the package stays and the offer is ready without a new
    // download.
    auto same = manager->check();
    ASSERT_TRUE(same.has_value() && same->has_value());
    EXPECT_TRUE((*same)->ready);
    EXPECT_TRUE(std::filesystem::exists(path));

    // Another version makes the stored package useless; it is deleted by the check, before any new
    // download starts.
    service.offer("1.3.0", "q", "newer");
    auto newer = manager->check();
    ASSERT_TRUE(newer.has_value() && newer->has_value());
    EXPECT_FALSE((*newer)->ready);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Downloads 1.3.0, so that there is a package for the "no update" answer to remove.
    ASSERT_TRUE(download().has_value());
    sink->clear();
    service.no_update();
    ASSERT_TRUE(manager->check().has_value());
    EXPECT_TRUE(folder_names(updates).empty());
    EXPECT_EQ(sink->states(), (Strings{"checking", "up-to-date"}));
    EXPECT_FALSE(manager->status().has_value());
}

TEST_F(UpdateManagerTest, RefusalsAndFailures) {
    service.no_update();
    // The refusal comes after a real check, as the two events show. prepare_install() below makes
    // no such check and emits nothing.
    auto nothing = download();
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().code(), "nothing-to-install");
    EXPECT_EQ(sink->states(), (Strings{"checking", "up-to-date"}));

    sink->clear();
    EXPECT_EQ(manager->prepare_install(true).error().code(), "nothing-to-install");
    EXPECT_TRUE(sink->states().empty());

    service.answer("down", 503);
    auto failed = manager->check();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "the update server answered 503");
    EXPECT_EQ(sink->states(), (Strings{"checking", "failed server"}));

    // A failed download keeps the offer and leaves no file.
    sink->clear();
    service.offer("1.2.0", "p", package);
    ASSERT_TRUE(manager->check().has_value());
    // Replaces only the bytes. The signed record still promises 150000 bytes and their hash, while
    // the service now sends 150001, so the download fails as a mismatch.
    service.put_package("p", package + "x");
    auto mismatch = download();
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(sink->states(),
              (Strings{"checking", "available 1.2.0", "downloading 1.2.0", "failed mismatch"}));
    EXPECT_TRUE(folder_names(updates).empty());
    // The offer survives the failure: status() still has a value, only not a ready one.
    EXPECT_FALSE(manager->status()->ready);

    auto managed = make(install::PackageManager{});
    sink->clear();
    EXPECT_EQ(managed->update_status().method, "package-manager");
    EXPECT_EQ(managed->download({}).error().code(), "package-managed");
    // The text given to Unsupported ends up in the message the caller gets.
    EXPECT_EQ(make(install::Unsupported{"why"})->download({}).error().message(),
              "self-update isn't possible here: why");
}

TEST_F(UpdateManagerTest, InstallWaitsForGamesAndDownloadsUnlessForced) {
    service.offer("1.2.0", "p", package);
    ASSERT_TRUE(download().has_value());
    sink->clear();
    activity->running_games = 1;
    auto busy = manager->prepare_install(false);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().message(), "not now: a game is running");
    // Reset to zero, so that the next refusal can come only from the downloads.
    activity->running_games = 0;
    activity->active_downloads = 2;
    EXPECT_EQ(manager->prepare_install(false).error().message(), "not now: a download is active");
    EXPECT_TRUE(sink->states().empty());
    EXPECT_EQ(read_file(image), "old launcher");

    // Two downloads are still active here; forcing passes over that.
    ASSERT_TRUE(manager->prepare_install(true).has_value());
    EXPECT_EQ(read_file(image), package);
    EXPECT_TRUE(folder_names(updates).empty());
}

TEST_F(UpdateManagerTest, AFailedInstallKeepsThePackageForAnotherTry) {
    service.offer("1.2.0", "p", package);
    ASSERT_TRUE(download().has_value());
    // Same name and same size with other letters, so only the hash can tell the difference.
    write_file(updates / "tovrin-launcher-1.2.0.AppImage", std::string(package.size(), 'q'));
    sink->clear();
    auto changed = manager->prepare_install(false);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code(), "mismatch");
    EXPECT_EQ(sink->states(), (Strings{"failed mismatch"}));
    // The package is verified before the image is replaced, so a bad one leaves the old launcher
    // in place.
    EXPECT_EQ(read_file(image), "old launcher");
    EXPECT_TRUE(manager->status()->ready);
}

TEST_F(UpdateManagerTest, AChannelChangeDropsTheOfferAndThePackage) {
    service.offer("1.2.0", "p", package);
    ASSERT_TRUE(download().has_value());
    sink->clear();
    // The fixture starts on stable, so this changes nothing and the offer must stay.
    manager->apply_settings(LauncherChannel::stable);
    EXPECT_TRUE(manager->status().has_value());
    // A real change drops offer and package at once, without a check and without an event.
    manager->apply_settings(LauncherChannel::beta);
    EXPECT_FALSE(manager->status().has_value());
    EXPECT_TRUE(folder_names(updates).empty());
    EXPECT_TRUE(sink->states().empty());

    ASSERT_TRUE(manager->check().has_value());
    // The last request shows that the new channel is used from the next check on.
    auto requests = service.server().requests();
    EXPECT_TRUE(requests.back().target.ends_with("&channel=beta"));
}

TEST_F(UpdateManagerTest, MandatoryWhenThisVersionIsBelowTheMinimum) {
    // The running version is 0.1.0. A minimum of 0.1.0 is met, so it isn't mandatory; 0.1.1-rc.1
    // is a pre-release, but of a later version, so it still ranks above 0.1.0 and makes the update
    // mandatory.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"0.1.0", false}, {"0.2.0", true}, {"0.1.1-rc.1", true}};
    for (const auto& [minimum, mandatory] : cases) {
        testing::RecordSpec spec;
        spec.minimumVersion = minimum;
        // No package is stored under this name: the check succeeds on the record alone.
        spec.url = service.package_url("p");
        service.answer(testing::signed_answer(testing::payload_json(spec)));
        auto got = manager->check();
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ((*got)->mandatory, mandatory) << minimum.value_or("none");
    }
    // Reports the offer of the last case in the loop, as each check replaces the one before.
    auto status = manager->update_status();
    EXPECT_EQ(status.currentVersion, "0.1.0");
    EXPECT_EQ(status.method, "appimage");
    EXPECT_TRUE(status.available.has_value());
}

}  // namespace
}  // namespace update::manager
