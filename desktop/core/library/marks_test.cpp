// Library folder marks on real folders, and on real mounts: a tmpfs as the drive, seen at the
// library folder through a bind mount that the test takes away and brings back, and ext2 images
// on loop devices as drives that take turns in one slot.
#include "library/marks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/file_system.h"
#include "files/fsutil.h"
#include "install_testing/fixture.h"
#include "json/codec.h"
#include "library/failures.h"
#include "testing/disk_image.h"
#include "testing/fixture_required.h"
#include "testing/given_up_touch.h"
#include "testing/mounts.h"
#include "testing/temp_dir.h"

namespace library_dirs {
namespace {

namespace fs = std::filesystem;
using core::testing::DiskImage;
using core::testing::DiskKind;
using core::testing::LoopSlotsLock;
using core::testing::Mount;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// The refusals as the module declares them; the plugin's and the driver's tests spell the
// page's sentence out.
std::string refusal(const fs::path& folder) {
    return base::fill(failures::not_there.sentence, {folder.string()});
}
std::string drive_away(const fs::path& folder) {
    return base::fill(failures::drive_away.sentence, {folder.string()});
}
std::string drive_away_default(const fs::path& folder) {
    return base::fill(failures::drive_away_default.sentence, {folder.string()});
}
std::string other_folder(const fs::path& folder) {
    return base::fill(failures::other_folder.sentence, {folder.string()});
}

std::string device_of(const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
}

std::string outcome(const std::expected<void, DownloadError>& result) {
    return result ? std::string("ok") : result.error().message();
}

bool has_entries(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder, ec) && !fs::is_empty(folder, ec);
}

class MarksTest : public ::testing::Test {
  protected:
    MarksTest() {
        fs::create_directories(root() / "downloads");
        dirs_.libraries_file = root() / "downloads" / "libraries.json";
        dirs_.default_folder = root() / "games";
        dirs_.keys = install::production_keys();
    }
    fs::path root() const { return fs::canonical(temp_.path()); }
    fs::path marks_file() const { return dirs_.libraries_file.parent_path() / marks_file_name; }
    bool marked(const fs::path& folder) const {
        struct stat st {};
        return ::lstat((folder / mark_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    TempDir temp_;
    LibraryDirs dirs_;
};

// The drive: a tmpfs of its own, with the library's content in a folder on it that is bind
// mounted at the mount point, so that it can go and come back with its content.
class DriveTest : public MarksTest {
  protected:
    void SetUp() override {
        disk_ = Mount::tmpfs(root() / "disk", 16 << 20);
        if (!disk_.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE("no tmpfs (" << disk_.error() << "); these tests need root");
        }
        fs::create_directories(root() / "disk" / "content");
        plug();
    }
    void plug() {
        drive_ = Mount::bind(root() / "disk" / "content", mount_point());
        ASSERT_TRUE(drive_.mounted()) << drive_.error();
    }
    void unplug() { ASSERT_TRUE(drive_.unmount()); }
    fs::path mount_point() const { return root() / "mnt" / "drive"; }

    Mount disk_;
    Mount drive_;
};

TEST_F(DriveTest, AFolderWhoseDriveIsNotMountedIsRefusedAndNothingIsMadeThere) {
    struct Case {
        std::string name;
        std::string inside;  // the library folder below the mount point; empty: the mount point
        bool added;          // marked by adding it to the list, else by a job's claim
    };
    const std::vector<Case> cases{
        {"the mount point itself, added", "", true},
        {"the mount point itself, queued into", "", false},
        {"a folder on the drive, added", "games/tovrin", true},
        {"a folder on the drive, queued into", "games/tovrin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mount_point() / "games");
        fs::remove(mount_point() / mark_name);
        fs::remove(marks_file());
        fs::remove(dirs_.libraries_file);
        const fs::path library = c.inside.empty() ? mount_point() : mount_point() / c.inside;
        if (c.added) {
            auto added = add(dirs_, library.string());
            ASSERT_TRUE(added) << added.error().message();
            ASSERT_EQ(*added, library);
        } else {
            ASSERT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        }
        ASSERT_TRUE(marked(library));

        unplug();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::leave)), refusal(library));
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
        // The bare mount point holds nothing: no folder made, no mark written.
        EXPECT_FALSE(has_entries(mount_point()));

        plug();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        EXPECT_TRUE(marked(library));
    }
}

// The refusal says to add the folder again; done while the drive is away, that must not make
// the bare folder under the drive the library, so that the drive is used when it is back and
// refused again once it is away again.
TEST_F(DriveTest, AddingTheFolderAgainWhileItsDriveIsAwayKeepsTheDrive) {
    for (const std::string inside : {"", "games/tovrin"}) {
        SCOPED_TRACE(inside.empty() ? "the mount point itself" : "a folder on the drive");
        fs::remove_all(mount_point() / "games");
        fs::remove(mount_point() / mark_name);
        fs::remove(marks_file());
        fs::remove(dirs_.libraries_file);
        const fs::path library = inside.empty() ? mount_point() : mount_point() / inside;
        ASSERT_TRUE(add(dirs_, library.string()));

        unplug();
        ASSERT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
        auto again = add(dirs_, library.string());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), drive_away(library));
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
        EXPECT_FALSE(has_entries(mount_point()));

        plug();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        unplug();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
        EXPECT_FALSE(has_entries(mount_point()));
        plug();
    }
}

// A library folder on a drive that was away when this version first used it: the bare folder
// under the drive was marked (and may hold what was installed then), by this version or by the
// one before ids after its advice was followed. Once the drive is back it is the library, and
// once it is away again the bare folder is refused.
TEST_F(DriveTest, AFolderFirstMarkedWhileItsDriveWasAwayIsTheDriveOnceItIsBack) {
    struct Case {
        std::string name;
        std::function<void()> first_use;  // with the drive away
    };
    const std::vector<Case> cases{
        {"by this version",
         [&] { ASSERT_EQ(outcome(claim(dirs_, mount_point(), Missing::make)), "ok"); }},
        {"by the version before ids",
         [&] {
             // Its marks carried no id, and its record the file system last seen.
             write_file(mount_point() / mark_name, "{\"purpose\": \"a library folder\"}");
             write_file(marks_file(),
                        fmt::format(R"({{"marks": [{{"path": "{}", "device": "{}"}}]}})",
                                    mount_point().string(), device_of(mount_point())));
             plug();
             write_file(mount_point() / mark_name, "{\"purpose\": \"a library folder\"}");
             unplug();
             ASSERT_EQ(outcome(claim(dirs_, mount_point(), Missing::make)), "ok");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marks_file());
        fs::remove(mount_point() / mark_name);
        // An older version's library on the drive: a game, no mark.
        fs::create_directories(mount_point() / "some-game");
        unplug();
        fs::remove(mount_point() / mark_name);
        c.first_use();
        const std::string bare_mark = read_file(mount_point() / mark_name);

        plug();
        EXPECT_EQ(outcome(claim(dirs_, mount_point(), Missing::make)), "ok");
        EXPECT_TRUE(fs::is_directory(mount_point() / "some-game"));
        EXPECT_NE(read_file(mount_point() / mark_name), bare_mark);

        unplug();
        EXPECT_EQ(outcome(claim(dirs_, mount_point(), Missing::make)), refusal(mount_point()));
        EXPECT_EQ(read_file(mount_point() / mark_name), bare_mark);
        EXPECT_EQ(core::testing::folder_names(mount_point()),
                  std::vector<std::string>{std::string(mark_name)});
        fs::remove(mount_point() / mark_name);
        plug();
        fs::remove_all(mount_point() / "some-game");
    }
}

// A mark with another id is another folder: the bare folder the user chose on purpose while the
// drive was away (removing the library and adding it again) is not the drive, and the drive is
// taken again only when it is added again.
TEST_F(DriveTest, AMarkWithAnotherIdIsAnotherFolderUntilItIsAddedAgain) {
    const fs::path library = mount_point();
    ASSERT_TRUE(add(dirs_, library.string()));
    unplug();
    ASSERT_TRUE(remove(dirs_, library.string(), {}));
    ASSERT_TRUE(add(dirs_, library.string()));
    EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");

    plug();
    EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), other_folder(library));
    ASSERT_TRUE(add(dirs_, library.string()));
    EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
    unplug();
    EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
}

// The refusals' advice followed while the drive is away: the folder leaves the list (an extra
// one removed, the default one when another is made the default) and is added again, as it
// stands then. Out of the list only, its drive is still known: a job queued there before and
// retried writes nothing on the other disk.
TEST_F(DriveTest, AFolderLeftOutOfTheListKeepsItsDriveUntilItIsAddedAgain) {
    for (const bool as_default : {false, true}) {
        SCOPED_TRACE(as_default ? "the default folder" : "an extra folder");
        fs::remove(mount_point() / mark_name);
        fs::remove(marks_file());
        fs::remove(dirs_.libraries_file);
        const fs::path library = mount_point();
        if (as_default) {
            dirs_.default_folder = library;
            ASSERT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        } else {
            dirs_.default_folder = root() / "games";
            ASSERT_TRUE(add(dirs_, library.string()));
        }

        unplug();
        ASSERT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
        auto again = add(dirs_, library.string());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(),
                  as_default ? drive_away_default(library) : drive_away(library));
        if (as_default) {
            dirs_.default_folder = root() / "games";
        } else {
            ASSERT_TRUE(remove(dirs_, library.string(), {}));
        }
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
        EXPECT_FALSE(has_entries(mount_point()));

        auto added = add(dirs_, library.string());
        ASSERT_TRUE(added) << added.error().message();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        EXPECT_TRUE(marked(library));
        plug();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), other_folder(library));
        unplug();
        fs::remove(mount_point() / mark_name);
        plug();
    }
}

// A copy of the folder's mark on the bare folder under its drive (a backup put back by hand, a
// sync tool) carries the right id on the wrong file system: the folder's drive is still away.
TEST_F(DriveTest, ACopyOfTheMarkOnTheBareFolderUnderTheDriveIsNotTheFolder) {
    for (const std::string inside : {"", "games/tovrin"}) {
        SCOPED_TRACE(inside.empty() ? "the mount point itself" : "a folder on the drive");
        fs::remove(marks_file());
        fs::remove(dirs_.libraries_file);
        const fs::path library = inside.empty() ? mount_point() : mount_point() / inside;
        ASSERT_TRUE(add(dirs_, library.string()));
        const std::string mark_text = read_file(library / mark_name);
        const std::string record = read_file(marks_file());

        unplug();
        fs::create_directories(library);
        write_file(library / mark_name, mark_text);
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), refusal(library));
        auto again = add(dirs_, library.string());
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), drive_away(library));
        EXPECT_EQ(core::testing::folder_names(library),
                  std::vector<std::string>{std::string(mark_name)});
        EXPECT_EQ(read_file(marks_file()), record);

        plug();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        EXPECT_EQ(read_file(library / mark_name), mark_text);
        unplug();
        fs::remove_all(mount_point() / "games");
        fs::remove(mount_point() / mark_name);
        plug();
        fs::remove_all(mount_point() / "games");
        fs::remove(mount_point() / mark_name);
    }
}

// The refusal of an add whose drive is away holds for the folder however the path to it is
// spelled, not only as the list holds it: a ".." after a folder that does not exist, a link on
// the way, a trailing separator.
TEST_F(DriveTest, AnySpellingOfAListedFolderWhoseDriveIsAwayIsRefusedTheSame) {
    fs::create_directory_symlink(root() / "mnt", root() / "to-mnt");
    for (const std::string inside : {"", "/games/tovrin"}) {
        SCOPED_TRACE(inside.empty() ? "the mount point itself" : "a folder on the drive");
        fs::remove(marks_file());
        fs::remove(dirs_.libraries_file);
        const fs::path library = mount_point().string() + inside;
        ASSERT_TRUE(add(dirs_, library.string()));
        const std::string mark_text = read_file(library / mark_name);
        const std::string record = read_file(marks_file());

        unplug();
        const std::string r = root().string();
        for (const std::string& spelled : {
                 library.string(),
                 r + "/mnt/nowhere/../drive" + inside,
                 r + "/mnt/drive" + inside + "/missing/..",
                 r + "/to-mnt/drive" + inside,
                 r + "/mnt/./drive" + inside + "/",
             }) {
            SCOPED_TRACE(spelled);
            auto again = add(dirs_, spelled);
            ASSERT_FALSE(again) << "added " << again->string();
            EXPECT_EQ(again.error().message(), drive_away(library));
        }
        EXPECT_FALSE(has_entries(mount_point()));
        EXPECT_EQ(read_file(marks_file()), record);

        plug();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        EXPECT_EQ(read_file(library / mark_name), mark_text);
        fs::remove_all(mount_point() / "games");
        fs::remove(mount_point() / mark_name);
    }
}

// Drives with file systems of their own that keep their content while out (ext2 images on loop
// devices): the library's drive, and another one the test plugs in at its mount point, in the
// drive's own loop slot (so with its device number, as two USB drives in one port) or in
// another one.
class SlotTest : public MarksTest {
  protected:
    void SetUp() override {
        drive_ = DiskImage::format(root() / "drive.img");
        other_ = DiskImage::format(root() / "other.img");
        for (const DiskImage* disk : {&drive_, &other_}) {
            if (!disk->error().empty()) {
                TOVRIN_FIXTURE_UNAVAILABLE(
                    disk->error() << "; these tests need root, loop devices and mkfs.ext2");
            }
        }
        if (!drive_.plug(mount_point())) {
            TOVRIN_FIXTURE_UNAVAILABLE(drive_.error()
                                       << "; these tests need root and loop devices");
        }
    }
    fs::path mount_point() const { return root() / "mnt" / "drive"; }

    LoopSlotsLock slots_;  // first: the drives are out before it is let go
    DiskImage drive_;
    DiskImage other_;
};

// Another drive where the library's drive was is not the library, whatever device number it
// got: refused with nothing written on it, and the library's drive is taken once it is back.
TEST_F(SlotTest, AnotherDriveAtTheMountPointIsRefusedAndTheRealOneTakenOnceBack) {
    struct Case {
        std::string name;
        std::string inside;  // the library folder below the mount point; empty: the mount point
        bool same_slot;      // else the library's drive is mounted elsewhere meanwhile
        bool older_record;   // recorded by the version before file system ids
        bool seen_since;     // an older record: the folder seen again with its mark since
        bool without_id = false;  // an older record: of the version before ids, its mark too
    };
    const std::vector<Case> cases{
        {"in its slot", "", true, false, false},
        {"in its slot, a folder on the drive", "games/tovrin", true, false, false},
        {"in another slot", "", false, false, false},
        {"in its slot, recorded by the version before", "", true, true, true},
        {"in its slot, recorded by the version before and not seen since", "", true, true, false},
        {"in its slot, recorded by the version before ids", "", true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marks_file());
        fs::remove(dirs_.libraries_file);
        fs::remove_all(mount_point() / "games");
        fs::remove(mount_point() / mark_name);
        // A drive never seen before, whatever an earlier case left on it.
        other_ = DiskImage::format(root() / "other.img");
        ASSERT_EQ(other_.error(), "");
        const fs::path library = c.inside.empty() ? mount_point() : mount_point() / c.inside;
        ASSERT_TRUE(add(dirs_, library.string()));
        if (c.older_record) {
            // It knew the device only, which the other drive shares; seen again with its mark,
            // the folder's file system is recorded.
            const auto mark = json::read<MarkFile>(read_file(library / mark_name));
            ASSERT_TRUE(mark && mark->id);
            if (c.without_id) {
                write_file(library / mark_name, "{\"purpose\": \"a library folder\"}");
                write_file(marks_file(),
                           fmt::format(R"({{"marks": [{{"path": "{}", "device": "{}"}}]}})",
                                       library.string(), device_of(mount_point())));
            } else {
                write_file(marks_file(),
                           fmt::format(R"({{"marks": [{{"path": "{}", "device": "{}", "id": "{}", )"
                                       R"("mount": "{}"}}]}})",
                                       library.string(), device_of(mount_point()), *mark->id,
                                       mount_point().string()));
            }
            if (c.seen_since) {
                ASSERT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
            }
        }
        const std::string mark_text = read_file(library / mark_name);
        const std::string record = read_file(marks_file());

        ASSERT_TRUE(drive_.unplug());
        if (c.same_slot) {
            ASSERT_TRUE(other_.plug(mount_point(), drive_.slot())) << other_.error();
            ASSERT_EQ(device_of(mount_point()), load_marks(dirs_).marks.at(0).device);
        } else {
            ASSERT_TRUE(drive_.plug(root() / "aside")) << drive_.error();
            ASSERT_TRUE(other_.plug(mount_point())) << other_.error();
        }
        const auto other_content = core::testing::folder_names(mount_point());
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::leave)), other_folder(library));
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), other_folder(library));
        EXPECT_EQ(core::testing::folder_names(mount_point()), other_content);
        EXPECT_EQ(read_file(marks_file()), record);

        ASSERT_TRUE(other_.unplug());
        ASSERT_TRUE(drive_.plug(mount_point())) << drive_.error();
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        // A mark without an id gets one once the folder is seen.
        EXPECT_EQ(read_file(library / mark_name) == mark_text, !c.without_id);

        // The refusal's advice: added again, the other drive is the library as it stands.
        ASSERT_TRUE(drive_.unplug());
        ASSERT_TRUE(other_.plug(mount_point())) << other_.error();
        EXPECT_TRUE(add(dirs_, library.string()));
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        EXPECT_TRUE(marked(library));
        ASSERT_TRUE(other_.unplug());
        ASSERT_TRUE(drive_.plug(mount_point())) << drive_.error();
    }
}

// Where the kernel derives the file system's id from the device (XFS here, FAT and exFAT
// alike), another drive in the library's slot has the library's id too: unmarked, it is not
// taken for the library with its mark deleted, nothing is written on it, and the library's drive
// is taken once it is back.
TEST_F(SlotTest, AnotherDriveWhoseIdTellsOnlyTheSlotIsRefused) {
    ASSERT_TRUE(drive_.unplug());
    drive_ = DiskImage::format(root() / "drive.xfs", 300 << 20, DiskKind::xfs);
    other_ = DiskImage::format(root() / "other.xfs", 300 << 20, DiskKind::xfs);
    for (const DiskImage* disk : {&drive_, &other_}) {
        if (!disk->error().empty()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk->error() << "; this test needs mkfs.xfs");
        }
    }
    ASSERT_TRUE(drive_.plug(mount_point())) << drive_.error();
    const fs::path library = mount_point();
    ASSERT_TRUE(add(dirs_, library.string()));
    const std::string mark_text = read_file(library / mark_name);
    const std::string record = read_file(marks_file());

    ASSERT_TRUE(drive_.unplug());
    ASSERT_TRUE(other_.plug(mount_point(), drive_.slot())) << other_.error();
    ASSERT_EQ(load_marks(dirs_).marks.at(0).fileSystem, fsutil::file_system(mount_point()));
    const auto other_content = core::testing::folder_names(mount_point());
    EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), other_folder(library));
    EXPECT_EQ(core::testing::folder_names(mount_point()), other_content);
    EXPECT_EQ(read_file(marks_file()), record);

    ASSERT_TRUE(other_.unplug());
    ASSERT_TRUE(drive_.plug(mount_point(), other_.slot())) << drive_.error();
    EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
    EXPECT_EQ(read_file(library / mark_name), mark_text);
}

// A claim whose caller stopped waiting makes no missing library folder and writes no mark: its
// steps on the drive are refused before they are made.
TEST_F(MarksTest, AClaimGivenUpOnMakesNothingOnTheDrive) {
    const fs::path library = root() / "new" / "games";
    EXPECT_TRUE(
        core::testing::run_given_up(root(), [&] { (void)claim(dirs_, library, Missing::make); }));
    EXPECT_FALSE(fs::exists(root() / "new"));
}

// Whatever happened to the mark on the folder's own file system, and whatever the folder is
// called, the launcher's own library folders are never refused; a name that cannot be recorded
// is marked and taken as an unrecorded folder is. Nothing waits on what stands at the mark. On
// the disk of the launcher's records, which no other drive stands in for, that holds for records
// that know only the device slot too.
TEST_F(MarksTest, FoldersTheLauncherMarkedAreNeverRefusedOnTheirOwnFileSystem) {
    enum class Record { current, before_file_system_ids, before_ids };
    struct Case {
        std::string name;
        std::string folder;
        std::function<void(const fs::path&)> change;  // after the mark was made
        bool marked_after;
        Record record = Record::current;
    };
    const auto remove_mark = [](const fs::path& f) { fs::remove(f / mark_name); };
    const std::vector<Case> cases{
        {"odd characters", "autosave 12:30 slot\\1", [](const fs::path&) {}, true},
        {"a line break", "new\nline", [](const fs::path&) {}, true},
        {"not UTF-8", "games-\xff\xfe", remove_mark, true},
        {"mark deleted", "deleted", remove_mark, true},
        {"folder deleted", "gone/games", [](const fs::path& f) { fs::remove_all(f); }, true},
        {"mark is a pipe", "pipe",
         [&](const fs::path& f) {
             remove_mark(f);
             ASSERT_EQ(::mkfifo((f / mark_name).c_str(), 0600), 0);
         },
         true},
        {"mark is a link", "link",
         [&](const fs::path& f) {
             remove_mark(f);
             write_file(root() / "elsewhere", "kept");
             fs::create_symlink(root() / "elsewhere", f / mark_name);
         },
         true},
        {"mark is a folder", "folder",
         [&](const fs::path& f) {
             remove_mark(f);
             fs::create_directories(f / mark_name / "inside");
         },
         false},
        {"mark deleted, recorded by the version before", "old-deleted", remove_mark, true,
         Record::before_file_system_ids},
        {"folder deleted, recorded by the version before ids", "old-gone/games",
         [](const fs::path& f) { fs::remove_all(f); }, true, Record::before_ids},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path library = root() / c.folder;
        ASSERT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        ASSERT_TRUE(marked(library));
        if (c.record != Record::current) {
            LibraryMarks marks = load_marks(dirs_);
            for (auto& m : marks.marks) {
                if (m.path == library.string()) {
                    m.fileSystem.reset();
                    if (c.record == Record::before_ids) {
                        m.id.reset();
                        m.mount.reset();
                    }
                }
            }
            write_file(marks_file(), json::write(marks, json::Style::pretty));
        }
        c.change(library);
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::leave)), "ok");
        EXPECT_EQ(outcome(claim(dirs_, library, Missing::make)), "ok");
        EXPECT_TRUE(fs::is_directory(library));
        EXPECT_EQ(marked(library), c.marked_after);
    }
    // A link's target is never written through.
    EXPECT_EQ(core::testing::read_file(root() / "elsewhere"), "kept");
    // Recorded by the names that can be written down.
    std::vector<std::string> recorded;
    for (const auto& m : load_marks(dirs_).marks) {
        recorded.push_back(fs::path(m.path).filename().string());
    }
    EXPECT_EQ(recorded,
              (std::vector<std::string>{"autosave 12:30 slot\\1", "new\nline", "deleted", "games",
                                        "pipe", "link", "folder", "old-deleted", "games"}));
}

TEST_F(MarksTest, FoldersNoVersionRecordedAreTakenAsTheyAreAndMarked) {
    struct Case {
        std::string name;
        std::function<void()> records;  // what stands at library-marks.json
        // Marked and recorded after; records that cannot be read leave the folder as it is, since
        // a new mark could contradict them once they read again.
        bool recorded_after;
    };
    const fs::path file = dirs_.libraries_file.parent_path() / marks_file_name;
    const std::vector<Case> cases{
        {"no record file", [] {}, true},
        {"a damaged record file", [&] { write_file(file, "{\"marks\": [1"); }, true},
        {"a pipe at the record file", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        fs::remove_all(root() / "old");
        // A library an older version installed into: games, no mark.
        fs::create_directories(root() / "old" / "some-game");
        c.records();
        EXPECT_EQ(outcome(claim(dirs_, root() / "old", Missing::leave)), "ok");
        EXPECT_EQ(marked(root() / "old"), c.recorded_after);
        EXPECT_EQ(load_marks(dirs_).marks.size(), c.recorded_after ? 1u : 0u);
        // Unrecorded, a missing folder is left alone or made, as it always was.
        fs::remove_all(root() / "old");
        EXPECT_EQ(outcome(claim(dirs_, root() / "new", Missing::leave)), "ok");
        EXPECT_FALSE(fs::exists(root() / "new"));
    }
}

}  // namespace
}  // namespace library_dirs
