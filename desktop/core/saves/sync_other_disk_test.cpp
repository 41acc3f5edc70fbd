// The cloud-save sync with save files on another disk than at the last sync: a drive pulled and
// the game saving anew on the system disk, a save at a drive's bare mount point, a folder reached
// through a link pointed elsewhere. Such files are no progress of this computer to upload over
// the cloud: they meet the cloud save as a conflict. A drive gone for good has a way on: keeping
// the cloud save downloads it into the folder as it stands, and syncs go on there.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/account_tokens.h"
#include "api/client.h"
#include "files/file_system.h"
#include "json/json.h"
#include "saves/conflicts.h"
#include "saves/roots.h"
#include "saves/status.h"
#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/fixture_required.h"
#include "testing/mounts.h"

namespace saves::sync {
namespace {

namespace fs = std::filesystem;
using core::testing::Drive;
using core::testing::Mount;
using core::testing::read_file;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::drive_at;
using test::drive_away;
using test::kind;
using test::SaveSyncTest;
using test::slots;
using test::slug;

constexpr std::uint64_t drive_bytes = 1024 * 1024;

// A folder on another file system than the test's that needs no mount: below /dev/shm, when the
// system has it there; removed with what it holds.
class OtherDiskFolder {
  public:
    explicit OtherDiskFolder(const fs::path& than) {
        std::string pattern = "/dev/shm/tovrin-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        path_ = pattern;
        if (fsutil::file_system(path_) == fsutil::file_system(than)) {
            remove();
        }
    }
    ~OtherDiskFolder() { remove(); }
    OtherDiskFolder(const OtherDiskFolder&) = delete;
    OtherDiskFolder& operator=(const OtherDiskFolder&) = delete;

    // Empty when the system has no such folder.
    const fs::path& path() const { return path_; }

  private:
    void remove() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        path_.clear();
    }
    fs::path path_;
};

class OtherDiskTest : public SaveSyncTest {
  protected:
    // `pc` uploads two save files and `other` downloads them: both in step with the cloud, whose
    // slots are kept in `cloud`.
    void both_in_step(Computer& pc, Computer& other, const std::string& name) {
        (void)sync(pc.engine, client.get(), slug);
        write_file(pc.saves / "a.sav", "a of " + name);
        write_file(pc.saves / "b.sav", "b of " + name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        cloud = slots(*client);
    }

    // The files now on another disk at `pc`'s save folder meet the cloud save as a conflict, by
    // the sync or by the push: nothing is uploaded, and `other` keeps both its files.
    void expect_conflict(Computer& pc, Computer& other, const std::string& name, bool by_push) {
        // The card says they won't upload, not that they upload after the next play.
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value()) << shown.error().message();
        EXPECT_EQ(shown->lastErrorCode, "save-root-elsewhere");
        EXPECT_TRUE(shown->localChanged);
        if (by_push) {
            EXPECT_EQ(answer(push(pc.engine, nullptr, slug)),
                      "save-root-missing: " + drive_away(pc));
            EXPECT_TRUE(pc.state().queuedAt.has_value());
            EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "conflict");
        } else {
            EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        }
        const auto state = pc.state();
        ASSERT_TRUE(state.conflict.has_value());
        EXPECT_FALSE(state.queuedAt.has_value());
        EXPECT_EQ(slots(*client), cloud);
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(read_file(other.saves / "a.sav"), "a of " + name);
        EXPECT_EQ(read_file(other.saves / "b.sav"), "b of " + name);
    }

    // Makes `pc`'s home a link to a folder on another disk whose save folder holds a save of its
    // own. No drive of the test's own is needed: a folder on another file system the system
    // already has will do, and only without one is a disk mounted. The caller returns when the
    // test is skipped.
    void link_home_to_another_disk(Computer& pc, const std::string& name) {
        const auto& shared = folders.emplace_back(std::make_unique<OtherDiskFolder>(dir.path()));
        fs::path target = shared->path() / name;
        if (shared->path().empty()) {
            target = dir.path() / ("elsewhere-" + name);
            auto& mounted = mounts.emplace_back(Mount::tmpfs(target, drive_bytes));
            if (!mounted.mounted()) {
                TOVRIN_FIXTURE_UNAVAILABLE(mounted.error());
            }
        }
        fs::create_directories(target / ".my-game");
        write_file(target / ".my-game" / "a.sav", "another disk's save");
        fs::rename(pc.home, pc.home.string() + "-was");
        fs::create_directory_symlink(target, pc.home);
    }

    std::string cloud;
    std::vector<std::unique_ptr<OtherDiskFolder>> folders;
    std::vector<Mount> mounts;
};

// Changed files on another file system than the last sync's, however a drive brought them there,
// are a conflict with the cloud save for the sync and for the push (which fetches the head to
// meet them, and without a connection is refused and waits): nothing is uploaded, the other
// computer keeps both its files, and the drive back is no upload over the cloud either.
TEST_F(OtherDiskTest, ChangedFilesOnAnotherDiskAreAConflictNotAnUpload) {
    enum class How { autosave_remade, bare_mount_point };
    struct Case {
        std::string name;
        How how;
        bool by_push;
    };
    const Case cases[] = {
        {"autosave-sync", How::autosave_remade, false},
        {"autosave-push", How::autosave_remade, true},
        {"bare-sync", How::bare_mount_point, false},
        {"bare-push", How::bare_mount_point, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        auto drive = drive_at(pc);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        Computer other(dir.path(), "other-" + c.name);
        both_in_step(pc, other, c.name);
        if (HasFatalFailure()) {
            return;
        }
        switch (c.how) {
            case How::autosave_remade:
                ASSERT_TRUE(drive.pull(true));
                fs::create_directories(pc.saves);  // the game's own mkdir -p
                write_file(pc.saves / "a.sav", "autosave");
                break;
            case How::bare_mount_point:
                ASSERT_TRUE(drive.pull(false));
                write_file(pc.saves / "c.sav", "a new game at the mount point");
                break;
        }
        expect_conflict(pc, other, c.name, c.by_push);

        ASSERT_TRUE(drive.plug()) << drive.error();
        EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "conflict");
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        EXPECT_EQ(slots(*client), cloud);
    }
}

// The same when the home folder becomes a link to another disk that holds a save folder of its
// own.
TEST_F(OtherDiskTest, ChangedFilesBehindALinkToAnotherDiskAreAConflictNotAnUpload) {
    for (const bool by_push : {false, true}) {
        const std::string name = by_push ? "link-push" : "link-sync";
        SCOPED_TRACE(name);
        Computer pc(dir.path(), "pc-" + name);
        Computer other(dir.path(), "other-" + name);
        both_in_step(pc, other, name);
        if (HasFatalFailure()) {
            return;
        }
        link_home_to_another_disk(pc, name);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        expect_conflict(pc, other, name, by_push);
    }
}

// Nobody is signed in: every account's token is refused.
class NobodySignedIn final : public api::SubjectTokens {
  public:
    std::expected<std::optional<std::string>, api::ApiCallError> access_token_of(
        std::string_view) override {
        return std::nullopt;
    }
    std::expected<std::optional<std::string>, api::ApiCallError> refresh_after_rejection_of(
        std::string_view, std::string_view) override {
        return std::nullopt;
    }
};

// A push of files changed on another disk asks the cloud for its head to meet them; when the
// account it works for has gone by then ("account-changed"), nothing is sent or met: a change
// already that account's own waits for it, and a record that named nobody stays as it was.
TEST_F(OtherDiskTest, APushOfFilesOnAnotherDiskWhoseAccountWentLeavesThemWaiting) {
    const std::optional<std::string> alice = "alice";
    const auto gone_client = client->with_tokens(
        std::make_shared<api::AccountTokens>(std::make_shared<NobodySignedIn>(), *alice));
    for (const bool alices : {true, false}) {
        const std::string name = alices ? "alices" : "nobodys";
        SCOPED_TRACE(name);
        Computer pc(dir.path(), "pc-" + name);
        Computer other(dir.path(), "other-" + name);
        both_in_step(pc, other, name);
        if (HasFatalFailure()) {
            return;
        }
        if (alices) {
            ASSERT_EQ(kind(sync(pc.engine, client.get(), slug, alice)), "up-to-date");
        }
        link_home_to_another_disk(pc, name);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::string before = read_file(state_path(pc.engine.play_dir(), slug));

        const auto pushed = push(pc.engine, gone_client.get(), slug, GameRuns::no, alice);
        ASSERT_FALSE(pushed.has_value());
        EXPECT_EQ(pushed.error().code(), "account-changed");
        EXPECT_EQ(slots(*client), cloud);
        const auto state = pc.state();
        EXPECT_FALSE(state.conflict.has_value());
        if (alices) {
            EXPECT_TRUE(state.queuedAt.has_value());
            EXPECT_EQ(state.account, alice);
        } else {
            EXPECT_EQ(read_file(state_path(pc.engine.play_dir(), slug)), before);
            EXPECT_EQ(json::write(state), json::write(pc.stored()));
        }
    }
}

// Files on another disk that hold just what the cloud save holds are in step with it, and are
// recorded there: no conflict, no upload.
TEST_F(SaveSyncTest, FilesOnAnotherDiskEqualToTheCloudSaveAreInStep) {
    Computer pc(dir.path(), "pc");
    auto drive = drive_at(pc);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    (void)sync(pc.engine, client.get(), slug);
    write_file(pc.saves / "a.sav", "progress");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    cloud_head({{"a.sav", "newer progress"}});
    const auto cloud = slots(*client);
    ASSERT_TRUE(drive.pull(false));
    write_file(pc.saves / "a.sav", "newer progress");

    EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "up-to-date");
    EXPECT_EQ(pc.state().syncedFileSystem, fsutil::file_system(pc.saves));
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
    EXPECT_EQ(slots(*client), cloud);
}

// Keeping the cloud save while a leftover file stands at the bare mount point puts the cloud
// save there; the drive back with its older files then meets the cloud as a conflict, not as an
// upload over the newer save.
TEST_F(SaveSyncTest, TheDriveBackAfterKeepingTheCloudSaveElsewhereIsAConflict) {
    Computer pc(dir.path(), "pc");
    auto drive = drive_at(pc);
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    (void)sync(pc.engine, client.get(), slug);
    write_file(pc.saves / "a.sav", "first");
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
    write_file(pc.saves / "a.sav", "older, on the drive");
    cloud_head({{"a.sav", "newer, from the cloud"}});
    ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");

    ASSERT_TRUE(drive.pull(false));
    write_file(pc.saves / "leftover.sav", "left at the mount point");
    ASSERT_EQ(kind(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
              "downloaded");
    EXPECT_EQ(read_file(pc.saves / "a.sav"), "newer, from the cloud");
    const auto cloud = slots(*client);

    ASSERT_TRUE(drive.plug()) << drive.error();
    ASSERT_EQ(read_file(pc.saves / "a.sav"), "older, on the drive");
    EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "conflict");
    EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
    EXPECT_EQ(slots(*client), cloud);
}

// The save drive gone for good (its mount point bare or removed, with or without a conflict
// recorded before, or with a save the game left at the bare mount point that a push without a
// connection refused): the refusal's way on, keeping the cloud save, downloads it into the folder
// as it stands (making it), records that folder and uploads nothing; syncs then go on there. The
// status tells the page by the refusal's code. The old drive back with its older files is no
// upload over the cloud.
TEST_F(SaveSyncTest, ADriveGoneForGoodKeepsTheCloudSave) {
    struct Case {
        std::string name;
        bool removed;
        bool conflict;
        bool leftover = false;
    };
    const Case cases[] = {{"bare", false, false},
                          {"removed", true, false},
                          {"conflict", true, true},
                          {"leftover", false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer pc(dir.path(), "pc-" + c.name);
        auto drive = drive_at(pc);
        if (!drive.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
        }
        (void)sync(pc.engine, client.get(), slug);
        write_file(pc.saves / "a.sav", "a of " + c.name);
        write_file(pc.saves / "b.sav", "b of " + c.name);
        ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "uploaded");
        if (c.conflict) {
            write_file(pc.saves / "a.sav", "mine");
            cloud_head({{"a.sav", "a of " + c.name}, {"b.sav", "theirs"}});
            ASSERT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        }
        Computer other(dir.path(), "other-" + c.name);
        ASSERT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        const auto cloud = slots(*client);
        const auto cloud_b = read_file(other.saves / "b.sav");

        if (!c.conflict) {
            // With the folder in place there is nothing to keep the cloud save over.
            EXPECT_EQ(answer(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
                      "no-conflict: There is no save conflict to resolve for this game.");
        }
        ASSERT_TRUE(drive.pull(c.removed));
        if (c.leftover) {
            write_file(pc.saves / "new.sav", "a new game at the mount point");
            EXPECT_EQ(answer(push(pc.engine, nullptr, slug)),
                      "save-root-missing: " + drive_away(pc));
        } else if (!c.conflict) {
            EXPECT_EQ(answer(sync(pc.engine, client.get(), slug)),
                      "save-root-missing: " + drive_away(pc));
            const auto shown = status(pc.engine, slug);
            ASSERT_TRUE(shown.has_value());
            EXPECT_EQ(shown->lastErrorCode, "save-root-missing");
        }
        EXPECT_EQ(kind(resolve(pc.engine, *client, slug, ConflictResolution::keep_cloud)),
                  "downloaded");
        EXPECT_EQ(read_file(pc.saves / "a.sav"), "a of " + c.name);
        EXPECT_EQ(read_file(pc.saves / "b.sav"), cloud_b);
        const auto state = pc.state();
        EXPECT_FALSE(state.conflict.has_value());
        EXPECT_EQ(state.syncedFileSystem, fsutil::file_system(pc.saves));
        EXPECT_EQ(slots(*client), cloud);
        const auto shown = status(pc.engine, slug);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->lastErrorCode, std::nullopt);
        EXPECT_FALSE(shown->localChanged);

        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "up-to-date");
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "up-to-date");
        write_file(pc.saves / "c.sav", "played on " + c.name);
        EXPECT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
        EXPECT_EQ(kind(sync(other.engine, client.get(), slug)), "downloaded");
        EXPECT_EQ(read_file(other.saves / "c.sav"), "played on " + c.name);

        const auto newer = slots(*client);
        ASSERT_TRUE(drive.plug()) << drive.error();
        EXPECT_EQ(kind(sync(pc.engine, client.get(), slug)), "conflict");
        EXPECT_EQ(slots(*client), newer);
    }
}

}  // namespace
}  // namespace saves::sync
