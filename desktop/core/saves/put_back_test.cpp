// The put-back records' folder as the launcher's own: one made to refuse the launcher's user,
// owned by another user and open to this one, or written under sudo, keeps every other root's
// record that reads through the reads, writes and clears of one root; a record that can't be
// cleared says so, to a status's look as to the listing.
#include "put_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "saves/sync_state.h"
#include "testing/disk_image.h"
#include "testing/fixture_required.h"
#include "testing/locked_folder.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace saves::detail {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

// This root's record, if one stands, as the work on records reads it.
std::optional<PutBackRecord> read_put_back(const fs::path& play, const fs::path& root) {
    auto found = find_put_back(play, root, Repair::yes);
    return found.found == Found::record ? std::optional(std::move(found.record)) : std::nullopt;
}

TEST(PutBackRecords, AFolderOfRecordsThatRefusesItsOwnerKeepsTheOtherRootsRecords) {
    struct Case {
        std::string name;
        mode_t mode;
        // Done to root "a": its record goes, or a new one is written.
        std::function<bool(const fs::path& play)> act;
    };
    const Case cases[] = {
        {"clear in a read-only folder", 0500,
         [](const fs::path& play) { return clear_put_back(play, "/saves/a").has_value(); }},
        {"write in a read-only folder", 0500,
         [](const fs::path& play) {
             return write_put_back(play, {"/saves/a", "1:2"}).has_value();
         }},
        {"read in a folder closed to all", 0000,
         [](const fs::path& play) { return read_put_back(play, "/saves/a").has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The launcher's user owns its play folder; as root, the child below is that user.
        const fs::path play = tmp / "play";
        fs::create_directories(play);
        ::chmod(tmp.path().c_str(), 0755);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(play.c_str(), core::testing::unprivileged_uid,
                              core::testing::unprivileged_gid),
                      0);
        }
        const std::string outcome = core::testing::as_unprivileged_user([&]() -> std::string {
            if (!write_put_back(play, {"/saves/a", "1:2"}) ||
                !write_put_back(play, {"/saves/b", "1:2"})) {
                return "records not written";
            }
            ::chmod(put_back_path(play, "/saves/a").parent_path().c_str(), c.mode);
            const bool acted = c.act(play);
            const auto other = read_put_back(play, "/saves/b");
            if (!other || other->root != "/saves/b" || other->fileSystem != "1:2") {
                return "the other root's record is gone";
            }
            return acted ? "ok" : "not done";
        });
        EXPECT_EQ(outcome, "ok");
        ::chmod((play / "put-back").c_str(), 0700);  // for the folder's removal
    }
}

// A folder of records this user may write but doesn't own (restored by root with open modes) is
// used as it stands: a write, a read and a clear of one root keep the other root's record, and
// nothing goes aside.
TEST(PutBackRecords, AnOpenFolderOfRecordsOfAnotherOwnerKeepsEveryRootsRecord) {
    if (::geteuid() != 0) {
        TOVRIN_FIXTURE_UNAVAILABLE("only root can give the folder of records another owner");
    }
    TempDir tmp;
    const fs::path play = tmp / "play";
    const fs::path folder = put_back_path(play, "/saves/a").parent_path();
    fs::create_directories(play);
    ::chmod(tmp.path().c_str(), 0755);
    ASSERT_EQ(
        ::chown(play.c_str(), core::testing::unprivileged_uid, core::testing::unprivileged_gid), 0);
    ASSERT_EQ(core::testing::as_unprivileged_user([&]() -> std::string {
                  return write_put_back(play, {"/saves/a", "1:2"}) &&
                                 write_put_back(play, {"/saves/b", "1:2"})
                             ? "ok"
                             : "records not written";
              }),
              "ok");
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

    const std::string outcome = core::testing::as_unprivileged_user([&]() -> std::string {
        const auto other_kept = [&] {
            const auto other = read_put_back(play, "/saves/b");
            return other && other->root == "/saves/b" && other->fileSystem == "1:2";
        };
        if (!write_put_back(play, {"/saves/a", "3:4"}) || !other_kept()) {
            return "after the write: the other root's record is gone";
        }
        const auto mine = read_put_back(play, "/saves/a");
        if (!mine || mine->fileSystem != "3:4" || !other_kept()) {
            return "after the read: a record is gone";
        }
        if (!clear_put_back(play, "/saves/a") || read_put_back(play, "/saves/a") || !other_kept()) {
            return "after the clear: a record is wrong";
        }
        return "ok";
    });
    EXPECT_EQ(outcome, "ok");
    EXPECT_FALSE(fs::exists(fs::path(folder) += ".corrupt"));
}

// A folder of records written under sudo: root's, with root's records, that this user may read
// but not write (0755, or 0750 with this user's group), whose records this user can't read
// (0600), or that it can't even list (0700). This user's record write, reads and clears, in
// either order, keep every record found there as it was found (one that doesn't read is
// honoured as naming no file system): the folder becomes this user's with a copy of each, and
// the old one is kept aside whole. Also after such a carry was killed before its exchange (a
// fresh folder of this user's with a copy of the first record) or past it (that folder with every
// copy in the old one's place, the old one where the copies were made).
TEST(PutBackRecords, AFolderOfRecordsWrittenUnderSudoKeepsEveryRecordFoundThere) {
    if (::geteuid() != 0) {
        TOVRIN_FIXTURE_UNAVAILABLE("only root can write the folder of records as sudo does");
    }
    // How this user finds root's records.
    enum class Found { whole, unread, hidden };
    enum class Killed { no, before_exchange, past_exchange };
    struct Case {
        std::string name;
        mode_t folder;
        mode_t records;
        Found found;
        bool clear_first;  // this user's first act clears root's record of one of its roots
        Killed carry = Killed::no;
    };
    const Case cases[] = {
        {"0755, a write first", 0755, 0644, Found::whole, false},
        {"0755, a clear first", 0755, 0644, Found::whole, true},
        {"0750 of this user's group", 0750, 0640, Found::whole, false},
        {"0755, records 0600", 0755, 0600, Found::unread, false},
        {"0700", 0700, 0600, Found::hidden, false},
        {"0755, after a carry killed before its exchange", 0755, 0644, Found::whole, false,
         Killed::before_exchange},
        {"0755, after a carry killed past its exchange", 0755, 0644, Found::whole, false,
         Killed::past_exchange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path play = tmp / "play";
        const fs::path folder = put_back_path(play, "/saves/a").parent_path();
        fs::create_directories(play);
        ::chmod(tmp.path().c_str(), 0755);
        ASSERT_EQ(
            ::chown(play.c_str(), core::testing::unprivileged_uid, core::testing::unprivileged_gid),
            0);
        // As a launcher run under sudo writes them.
        ASSERT_TRUE(write_put_back(play, {"/saves/a", "1:2"}));
        ASSERT_TRUE(write_put_back(play, {"/saves/b", "1:2"}));
        for (const char* root : {"/saves/a", "/saves/b"}) {
            ASSERT_EQ(
                ::chown(put_back_path(play, root).c_str(), 0, core::testing::unprivileged_gid), 0);
            ASSERT_EQ(::chmod(put_back_path(play, root).c_str(), c.records), 0);
        }
        ASSERT_EQ(::chown(folder.c_str(), 0, core::testing::unprivileged_gid), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        if (c.carry != Killed::no) {
            // As this user's carry makes it: a fresh folder beside, a copy of each record.
            const fs::path fresh = fs::path(folder) += ".new";
            ASSERT_TRUE(fs::create_directory(fresh));
            for (const char* root : {"/saves/a", "/saves/b"}) {
                const fs::path copy = fresh / put_back_path(play, root).filename();
                core::testing::write_file(copy,
                                          core::testing::read_file(put_back_path(play, root)));
                ASSERT_EQ(::chown(copy.c_str(), core::testing::unprivileged_uid,
                                  core::testing::unprivileged_gid),
                          0);
                ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
                if (c.carry == Killed::before_exchange) {
                    break;
                }
            }
            ASSERT_EQ(::chown(fresh.c_str(), core::testing::unprivileged_uid,
                              core::testing::unprivileged_gid),
                      0);
            ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
            if (c.carry == Killed::past_exchange) {
                ASSERT_EQ(
                    ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE),
                    0);
            }
        }

        const std::string outcome = core::testing::as_unprivileged_user([&]() -> std::string {
            const auto kept = [&](const char* root) {
                const auto record = read_put_back(play, root);
                const auto file_system =
                    c.found == Found::whole ? std::optional<std::string>("1:2") : std::nullopt;
                return c.found == Found::hidden ||
                       (record && record->root == root && record->fileSystem == file_system);
            };
            const auto clear_a = [&]() -> std::string {
                if (!clear_put_back(play, "/saves/a")) {
                    return "root's record of a not cleared";
                }
                return read_put_back(play, "/saves/a") || !kept("/saves/b")
                           ? "after the clear: a record is wrong"
                           : "";
            };
            if (c.clear_first) {
                if (auto cleared = clear_a(); !cleared.empty()) {
                    return cleared;
                }
            }
            if (!write_put_back(play, {"/saves/c", "3:4"})) {
                return "this user's record not written";
            }
            if (!kept("/saves/b") || (!c.clear_first && !kept("/saves/a"))) {
                return "after the write: a record found before is gone";
            }
            if (!c.clear_first) {
                if (auto cleared = clear_a(); !cleared.empty()) {
                    return cleared;
                }
            }
            const auto mine = read_put_back(play, "/saves/c");
            if (!mine || mine->fileSystem != "3:4" || !clear_put_back(play, "/saves/c") ||
                !kept("/saves/b")) {
                return "this user's own record is wrong";
            }
            return "ok";
        });
        EXPECT_EQ(outcome, "ok");
        // For whoever can read it.
        const fs::path aside = fs::path(folder) += ".corrupt";
        EXPECT_TRUE(fs::exists(aside / put_back_path(play, "/saves/b").filename()));
        EXPECT_FALSE(fs::exists(fs::path(folder) += ".new"));
    }
}

// What a status's look says of a record is what the listing of a sync then does: where the
// record can't be removed (itself immutable, in an immutable or append-only folder, root's in a
// sticky folder) both refuse with the same sentence, naming the note; elsewhere (this user's
// folder, root's folder written under sudo) the look says it is put back, and the listing puts
// it back and clears it. The other root's record stays. On a disk of the test's own that takes
// the flags; the look and the listing run as an unprivileged user.
TEST(PutBackRecords, ALookSaysWhatTheListingDoesWithARecord) {
    if (::geteuid() != 0) {
        TOVRIN_FIXTURE_UNAVAILABLE("only root can lock a record or give it another owner");
    }
    using core::testing::set_append_only;
    using core::testing::set_immutable;
    struct Case {
        std::string name;
        // Done as root to the record of root "a" and its folder; false: not possible here.
        std::function<bool(const fs::path& record, bool lock)> lock;
        bool clears;
    };
    const auto roots = [](const fs::path& record, mode_t folder_mode) {
        return ::chown(record.c_str(), 0, 0) == 0 &&
               ::chown(record.parent_path().c_str(), 0, 0) == 0 &&
               ::chmod(record.parent_path().c_str(), folder_mode) == 0;
    };
    const Case cases[] = {
        {"this user's", [](const fs::path&, bool) { return true; }, true},
        {"root's folder, 0755",
         [&](const fs::path& record, bool lock) { return !lock || roots(record, 0755); }, true},
        {"the record immutable",
         [](const fs::path& record, bool lock) { return set_immutable(record, lock); }, false},
        {"the folder immutable",
         [](const fs::path& record, bool lock) {
             return set_immutable(record.parent_path(), lock);
         },
         false},
        {"the folder append-only",
         [](const fs::path& record, bool lock) {
             return set_append_only(record.parent_path(), lock);
         },
         false},
        {"root's record in a sticky folder",
         [&](const fs::path& record, bool lock) { return !lock || roots(record, 01777); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ::chmod(tmp.path().c_str(), 0755);
        const fs::path play = tmp / "play";
        auto disk = core::testing::DiskImage::format(tmp / "play.img");
        if (!disk.error().empty() || !disk.plug(play)) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        ASSERT_EQ(
            ::chown(play.c_str(), core::testing::unprivileged_uid, core::testing::unprivileged_gid),
            0);
        const fs::path a = tmp / "a";
        const fs::path b = tmp / "b";
        fs::create_directories(a);
        fs::create_directories(b);
        ASSERT_EQ(core::testing::as_unprivileged_user([&]() -> std::string {
                      return write_put_back(play, {a, std::nullopt}) &&
                                     write_put_back(play, {b, std::nullopt})
                                 ? "ok"
                                 : "records not written";
                  }),
                  "ok");
        const fs::path record = put_back_path(play, a);
        if (!c.lock(record, true)) {
            TOVRIN_FIXTURE_UNAVAILABLE("the record can't be locked so here");
        }

        const std::string outcome = core::testing::as_unprivileged_user([&]() -> std::string {
            const auto said = [](const core::CoreError& error) {
                return error.code() + ": " + error.message();
            };
            const auto look = sync::decide_left(a, {}, play, sync::LeftReplace::look);
            const std::string looked = look.refusal ? said(*look.refusal)
                                       : look.action == sync::LeftAction::put_back ? "put back"
                                                                                   : "nothing";
            const auto listed = sync::list_root(sync::SaveRoots{a, {}, {}}, {}, play);
            const std::string acted = listed ? "put back" : said(listed.error());
            if (looked != acted) {
                return "the look says \"" + looked + "\", the listing \"" + acted + "\"";
            }
            if (listed.has_value() != c.clears ||
                (!c.clears && acted.find(record.string()) == std::string::npos)) {
                return "the listing: " + acted;
            }
            if (find_put_back(play, b, Repair::no).found != Found::record) {
                return "the other root's record is gone";
            }
            return "ok";
        });
        EXPECT_EQ(outcome, "ok");
        c.lock(record, false);
    }
}

// A record that takes no removal (itself immutable, on a disk of the test's own that takes the
// flag): clearing it says so, the listing of its root answers that the note couldn't be removed,
// and the other root's record stays and is put back.
TEST(PutBackRecords, ARecordThatCantBeClearedSaysSoAndKeepsTheOtherRootsRecords) {
    TempDir tmp;
    const fs::path play = tmp / "play";
    auto disk = core::testing::DiskImage::format(tmp / "play.img");
    if (!disk.error().empty() || !disk.plug(play)) {
        TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
    }
    const fs::path a = tmp / "a";
    const fs::path b = tmp / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    ASSERT_TRUE(write_put_back(play, {a, std::nullopt}));
    ASSERT_TRUE(write_put_back(play, {b, std::nullopt}));
    const fs::path record = put_back_path(play, a);
    if (!core::testing::set_immutable(record, true)) {
        TOVRIN_FIXTURE_UNAVAILABLE("the record can't be made immutable here");
    }

    EXPECT_FALSE(clear_put_back(play, a).has_value());
    const auto listed = sync::list_root(sync::SaveRoots{a, {}, {}}, {}, play);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().code(), "io");
    EXPECT_NE(listed.error().message().find(record.string()), std::string::npos)
        << listed.error().message();
    EXPECT_TRUE(read_put_back(play, a).has_value());

    const auto other = read_put_back(play, b);
    EXPECT_TRUE(other && other->root == b.native()) << "the other root's record is gone";
    EXPECT_TRUE(sync::list_root(sync::SaveRoots{b, {}, {}}, {}, play).has_value());
    EXPECT_FALSE(fs::exists(put_back_path(play, b)));
    EXPECT_FALSE(fs::exists(fs::path(record.parent_path()) += ".corrupt"));
    core::testing::set_immutable(record, false);
}

}  // namespace
}  // namespace saves::detail
