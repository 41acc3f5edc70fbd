// Replacing the local save files: all or nothing, on a failure at any step and after a kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>

#include "replace_kill_testing.h"
#include "saves/archive.h"
#include "testing/fixture_required.h"
#include "testing/given_up_touch.h"
#include "testing/locked_folder.h"
#include "testing/mounts.h"
#include "testing/temp_dir.h"

namespace saves {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::refuse_new_entries;
using core::testing::TempDir;
using core::testing::write_file;

// Everything below a folder: each entry's kind, mode and content (a link's target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto relative = it->path().lexically_relative(root).string();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " ";
        if (S_ISREG(st.st_mode)) {
            what += read_file(it->path());
        } else if (S_ISLNK(st.st_mode)) {
            what += fs::read_symlink(it->path()).string();
        }
        seen[relative] = what;
    }
    return seen;
}

// The names beside the root other than the root itself: a staging folder left behind.
std::vector<std::string> beside(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& name : core::testing::folder_names(root.parent_path())) {
        if (name != root.filename().string()) {
            names.push_back(name);
        }
    }
    return names;
}

struct LocalRoot {
    explicit LocalRoot(const fs::path& at) : root(at) {
        fs::create_directories(root / "sub");
        fs::create_directories(root / "locked");
        write_file(root / "slot.sav", "old slot");
        write_file(root / "sub" / "x.sav", "old x");
        write_file(root / "keep.txt", "not a save");
        ::chmod((root / "slot.sav").c_str(), 0750);
    }
    LocalSaves listing() const {
        const std::vector<std::string> include = {"**/*.sav"};
        return *fingerprint(root, include, {});
    }
    fs::path root;
};

TEST(ReplaceFiles, KeepsTheLocalSaveOnEveryFailure) {
    TempDir dir;
    // A root so deep that a short name below it passes the longest path a program may open.
    fs::path deep = dir / "deep";
    while (deep.native().size() < PATH_MAX - 300) {
        deep /= std::string(200, 'd');
    }
    struct Case {
        std::string label;
        fs::path root;
        std::vector<UnpackedFile> files;
        std::string reason;  // what the sentence ends with; empty: the system's own words
    };
    const std::vector<Case> cases = {
        // Passes the archive checks (at most 1,024 bytes), but no file system takes the name.
        {"a name part of 256 bytes",
         dir / "a" / "root",
         {{"slot.sav", "new"}, {"sub/" + std::string(256, 'n'), "x"}},
         "File name too long (os error 36)"},
        {"a path longer than a program may open",
         deep / "root",
         {{"slot.sav", "new"}, {std::string(250, 'p') + "/" + std::string(250, 'q'), "x"}},
         "File name too long (os error 36)"},
        {"a folder on the way is a file",
         dir / "b" / "root",
         {{"slot.sav", "new"}, {"keep.txt/a", "x"}},
         " isn't a folder"},
        // The listing never sees these names, so such a file could never be replaced again.
        {"a name the replace keeps for its own folders",
         dir / "d" / "root",
         {{"slot.sav", "new"}, {"sub/.tovrin-replace/journal.json", "{}"}},
         " is a name the launcher keeps for replacing save files"},
        // Found only while the new files move in, after the old ones moved aside.
        {"a folder that refuses new files",
         dir / "c" / "root",
         {{"slot.sav", "new"}, {"zz/first.sav", "1"}, {"locked/new.sav", "x"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LocalRoot local(c.root);
        if (!refuse_new_entries(c.root / "locked", true)) {
            ADD_FAILURE() << "no way to make a folder refuse new files here";
            continue;
        }
        const auto before = snapshot(c.root);
        const auto replaced = replace_files(local.listing(), c.files);
        const auto after = snapshot(c.root);
        refuse_new_entries(c.root / "locked", false);
        ASSERT_FALSE(replaced.has_value());
        EXPECT_EQ(replaced.error().code(), "io");
        EXPECT_TRUE(replaced.error().message().starts_with(
            "The save files couldn't be written, so the local save was kept: "))
            << replaced.error().message();
        EXPECT_TRUE(replaced.error().message().ends_with(c.reason + "."))
            << replaced.error().message();
        EXPECT_EQ(after, before);
        EXPECT_EQ(beside(c.root), std::vector<std::string>{});
    }
}

TEST(ReplaceFiles, WritesPlainFilesOnly) {
    TempDir dir;
    LocalRoot local(dir / "root");
    const std::vector<UnpackedFile> files = {{"slot.sav", "new"}, {"fresh/n.sav", "n"}};
    ASSERT_TRUE(replace_files(local.listing(), files).has_value());
    for (const auto* name : {"slot.sav", "fresh/n.sav"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::lstat((local.root / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0111, 0u);
    }
    EXPECT_EQ(read_file(local.root / "slot.sav"), "new");
    EXPECT_EQ(read_file(local.root / "keep.txt"), "not a save");
    EXPECT_FALSE(fs::exists(local.root / "sub" / "x.sav"));
    EXPECT_EQ(beside(local.root), std::vector<std::string>{});
}

// A replace killed at any moment after its journal is written is the old state again once the
// root is next listed; killed after its last step it is the new state.
TEST(ReplaceFiles, AKilledReplaceLeavesTheOldStateOrTheNew) {
    TempDir dir;
    const auto root = dir / "root";
    fs::create_directories(root);
    std::vector<UnpackedFile> files;
    for (int i = 0; i < 120; ++i) {
        const auto name = "s" + std::to_string(i) + ".sav";
        write_file(root / name, "old " + std::to_string(i));
        files.push_back({(i % 2 == 0 ? "" : "d/") + name, "new " + std::to_string(i)});
    }
    const auto listing = *fingerprint(root, {}, {});
    const auto old_state = snapshot(root);

    // Killed while the files move; a replace that got through first ended.
    testing::replace_killed_mid_move(listing, files, root / "s0.sav");

    ASSERT_TRUE(recover_replace(root).has_value());
    const auto after = snapshot(root);
    if (after != old_state) {
        // Only a replace that got to its end may show, and then whole.
        ASSERT_EQ(after.size(), 121u);  // the 120 files and the folder "d"
        for (int i = 0; i < 120; ++i) {
            const auto name = (i % 2 == 0 ? "" : "d/") + ("s" + std::to_string(i) + ".sav");
            EXPECT_EQ(read_file(root / name), "new " + std::to_string(i));
        }
    }
    EXPECT_EQ(beside(root), std::vector<std::string>{});

    // A staging folder that never got a journal is only removed.
    fs::create_directories(staging_folder(root) / "new");
    write_file(staging_folder(root) / "new" / "s0.sav", "staged");
    ASSERT_TRUE(recover_replace(root).has_value());
    EXPECT_EQ(beside(root), std::vector<std::string>{});
    EXPECT_EQ(snapshot(root), after);
}

// The recovery of a replace whose caller stopped waiting changes nothing on disk: each of its
// steps is refused before it is made, whatever it found left there.
TEST(ReplaceFiles, ARecoveryGivenUpOnMakesNoDriveCall) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& staging)> leave;
        PutBack put_back;
    };
    const Case cases[] = {
        {"a staging folder that is a file",
         [](const fs::path& staging) { write_file(staging, "not a folder"); },
         PutBack::as_journaled},
        {"a journal counted aside, to put back",
         [](const fs::path& staging) {
             fs::create_directories(staging / "new");
             fs::create_directories(staging / "old");
             write_file(staging / "journal.counted", R"({"aside":[],"staged":[],"made":[]})");
         },
         PutBack::counted_too},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto root = dir / "root";
        fs::create_directories(root);
        write_file(root / "slot.sav", "old");
        c.leave(staging_folder(root));
        const auto before = snapshot(dir.path());
        EXPECT_TRUE(
            core::testing::run_given_up(root, [&] { (void)recover_replace(root, c.put_back); }));
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// A save folder moved to a disk of its own with a link left at its old path (to a folder on that
// disk, or to the disk's mount point itself): the replace works in the folder the link leads to,
// staging on that disk, and the link stays as the player made it. A replace killed mid-move is
// found there through the link and undone (or whole).
TEST(ReplaceFiles, ARootThatIsALinkIsReplacedInTheFolderItLeadsTo) {
    for (const bool at_mount_point : {false, true}) {
        SCOPED_TRACE(at_mount_point ? "the mount point" : "a folder on the disk");
        TempDir dir;
        const auto disk = core::testing::Mount::tmpfs(dir / "disk", 1024 * 1024);
        if (!disk.mounted()) {
            TOVRIN_FIXTURE_UNAVAILABLE(disk.error());
        }
        const auto folder = at_mount_point ? dir / "disk" : dir / "disk" / "saves";
        const auto root = dir / "home" / ".my-game";
        fs::create_directories(folder);
        fs::create_directories(root.parent_path());
        fs::create_directory_symlink(folder, root);
        std::vector<UnpackedFile> files;
        for (int i = 0; i < 60; ++i) {
            const auto name = "s" + std::to_string(i) + ".sav";
            write_file(folder / name, "old " + std::to_string(i));
            files.push_back({(i % 2 == 0 ? "" : "d/") + name, "new " + std::to_string(i)});
        }
        const auto listing = *fingerprint(root, {}, {});
        ASSERT_EQ(listing.files.size(), 60u);
        const auto old_state = snapshot(folder);
        // Staged on the disk the files are on: a rename from the home disk would cross over.
        EXPECT_EQ(staging_folder(root),
                  at_mount_point ? folder / ".tovrin-replace" : staging_folder(folder));
        EXPECT_TRUE(staging_folder(root).string().starts_with((dir / "disk").string()));

        testing::replace_killed_mid_move(listing, files, root / "s0.sav");
        ASSERT_TRUE(recover_replace(root).has_value());
        const auto after = snapshot(folder);
        if (after != old_state) {
            ASSERT_EQ(after.size(), 61u);  // the 60 files and the folder "d"
        }
        EXPECT_FALSE(fs::exists(staging_folder(root)));

        ASSERT_TRUE(replace_files(*fingerprint(root, {}, {}), files).has_value());
        for (int i = 0; i < 60; ++i) {
            const auto name = (i % 2 == 0 ? "" : "d/") + ("s" + std::to_string(i) + ".sav");
            EXPECT_EQ(read_file(folder / name), "new " + std::to_string(i));
        }
        EXPECT_EQ(fs::read_symlink(root), folder);
        EXPECT_EQ(core::testing::folder_names(root.parent_path()),
                  std::vector<std::string>{".my-game"});
        EXPECT_FALSE(fs::exists(staging_folder(root)));
        if (!at_mount_point) {
            EXPECT_EQ(beside(folder), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace saves
