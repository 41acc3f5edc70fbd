/*
 * Tests the install plan in two stages: first the comparison of two manifests held in memory, then
 * the functions that set its result against a real temporary folder. Small builders make manifests
 * from single letters, so a digest is one letter repeated and a file's size is the sum of its
 * chunks. The disk test feeds the files confirmed as kept into the choice of files to write, as an
 * install does.
 */
#include "install/plan.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using core::testing::write_file;

// Gives a string as long as a SHA-256 digest in hex; it needs only to differ per letter, as the
// plan compares digests and does not compute them.
std::string d(char c) {
    return std::string(64, c);
}

// A file whose chunks are (digest letter, size) pairs laid end to end.
manifest::ManifestFile file(std::string path, char digest,
                            std::vector<std::pair<char, std::uint64_t>> chunks) {
    manifest::ManifestFile f;
    f.path = std::move(path);
    f.sha256 = d(digest);
    std::uint64_t offset = 0;
    for (const auto& [c, size] : chunks) {
        // The chunks (x, 3) and (y, 4) get the offsets 0 and 3, and the file ends up with size 7.
        f.chunks.push_back({d(c), {offset}, {size}});
        offset += size;
    }
    f.size = {offset};
    return f;
}

manifest::BuildManifest build(std::vector<manifest::ManifestFile> files) {
    manifest::BuildManifest m;
    m.files = std::move(files);
    return m;
}

TEST(Plan, NothingInstalledDownloadsEveryDistinctChunkOnce) {
    const auto next =
        build({file("a", '1', {{'x', 3}, {'y', 4}}), file("b", '2', {{'y', 4}, {'z', 5}})});
    // Both files hold y, yet it is listed once, at the place where the first file needs it.
    EXPECT_EQ(plan(nullptr, next),
              (InstallPlan{{}, {}, {{d('x'), 3}, {d('y'), 4}, {d('z'), 5}}, {}}));
}

TEST(Plan, Cases) {
    struct Case {
        std::string name;
        manifest::BuildManifest installed;
        manifest::BuildManifest next;
        InstallPlan expected;
    };
    // Each expected plan gives keep, reuse, download and remove, in that order. In the moved file
    // y is reused from offset 3, behind the three bytes of x; in the chunk held twice x comes from
    // offset 1 of "a", behind the one byte of q, and not from "b".
    const std::vector<Case> cases{
        {"already current",
         build({file("a", '1', {{'x', 3}}), file("b", '2', {{'y', 4}})}),
         build({file("a", '1', {{'x', 3}}), file("b", '2', {{'y', 4}})}),
         {{"a", "b"}, {}, {}, {}}},
        {"moved file reuses the old file's chunks",
         build({file("old/a", '1', {{'x', 3}, {'y', 4}})}),
         build({file("new/a", '1', {{'x', 3}, {'y', 4}})}),
         {{}, {{d('x'), "old/a", 0}, {d('y'), "old/a", 3}}, {}, {"old/a"}}},
        {"chunks reused from another file, the rest downloaded",
         build({file("a", '1', {{'x', 3}}), file("b", '2', {{'y', 4}})}),
         build({file("a", '3', {{'y', 4}, {'n', 2}})}),
         {{}, {{d('y'), "b", 0}}, {{d('n'), 2}}, {"b"}}},
        {"a chunk held twice installed points at its first place",
         build({file("a", '1', {{'q', 1}, {'x', 3}}), file("b", '2', {{'x', 3}})}),
         build({file("c", '3', {{'x', 3}})}),
         {{}, {{d('x'), "a", 1}}, {}, {"a", "b"}}},
        {"a chunk shared with a kept file comes from the installed build",
         build({file("a", '1', {{'x', 3}})}),
         build({file("a", '1', {{'x', 3}}), file("b", '2', {{'x', 3}})}),
         {{"a"}, {{d('x'), "a", 0}}, {}, {}}},
        {"removals in byte order",
         build({file("B", '1', {{'x', 1}}), file("a/x", '2', {{'y', 1}}),
                file("b", '3', {{'z', 1}})}),
         build({file("c", '4', {{'x', 1}})}),
         {{}, {{d('x'), "B", 0}}, {}, {"B", "a/x", "b"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan(&c.installed, c.next), c.expected) << c.name;
    }
}

TEST(Plan, DiskReconciliation) {
    TempDir tmp;
    const fs::path game = tmp / "game";
    fs::create_directories(game / "dir");
    write_file(game / "intact", "abc");
    write_file(game / "short", "ab");
    fs::create_directory(game / "now-a-folder");
    // The target has the indexed three bytes, so this entry would be kept if links were followed.
    fs::create_symlink(game / "intact", game / "now-a-link");
    // All four have the same size on record, so each of the others fails for one reason: "short"
    // by its two bytes, the folder and the link by what they are. The fifth name has no size at
    // all.
    const SizeIndex sizes{{"intact", 3}, {"short", 3}, {"now-a-folder", 3}, {"now-a-link", 3}};
    const std::vector<std::string> keep{"intact", "short", "now-a-folder", "now-a-link",
                                        "not-indexed"};
    const PathSet kept = confirm_kept(game, keep, sizes);
    EXPECT_EQ(kept, PathSet{"intact"});

    const auto next = build({file("intact", '1', {{'x', 3}}), file("short", '2', {{'y', 3}})});
    const auto to_write = files_to_write(next, kept);
    ASSERT_EQ(to_write.size(), 1u);
    // The index is 1 although this is the first entry, because it counts in the manifest, where
    // "intact" comes first.
    EXPECT_EQ(to_write[0].first, 1u);
    EXPECT_EQ(to_write[0].second.path, "short");

    // The folder counts as present. The link exists on disk but is left out, as the path join
    // refuses it before any lstat; the path leading out of the game folder is dropped as well.
    EXPECT_EQ(present_removals(game, {"dir", "gone", "now-a-link", "../escape"}),
              (std::vector<std::string>{"dir"}));
}

TEST(Plan, InstalledSizesComeFromTheState) {
    EXPECT_TRUE(installed_sizes(std::nullopt).empty());
    LoadedState loaded;
    loaded.manifest = build({file("a", '1', {{'x', 3}, {'y', 4}})});
    // The size is 3 + 4, the end of the last chunk.
    EXPECT_EQ(installed_sizes(loaded), (SizeIndex{{"a", 7}}));
}

}  // namespace
}  // namespace install
