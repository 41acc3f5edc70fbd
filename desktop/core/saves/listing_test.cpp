/*
 * Checks the glob rules, the walk and the fingerprint of save listings against real files in
 * temporary folders. The walk is reached through `fingerprint`, so those tests cover sorting and
 * hashing along with the filter. Expected fingerprints come from a second computation of the
 * layout or from known SHA-256 values, so the code under test isn't compared with itself alone.
 * Much rests on exact byte order and file modes, and the test trees are built to make both matter.
 */
#include "saves/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "contracts/encoding.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace saves {
namespace {

using core::testing::TempDir;
using core::testing::write_file;

TEST(SaveGlob, MatchesSegmentsStarsAndSingleBytes) {
    struct Case {
        std::string pattern;
        std::string path;
        bool matches;
    };
    // Each row pins one rule. The two "slot" names hold a character of two bytes, so one '?' is
    // too few and two fit. "[ab]" is literal text, case counts, and an empty segment in a pattern
    // matches only an empty segment in the path.
    const Case cases[] = {
        {"*.sav", "profile.sav", true},
        {"*.sav", "backup/profile.sav", false},
        {"**/*.sav", "profile.sav", true},
        {"**/*.sav", "backup/profile.sav", true},
        {"saves/**", "saves/a/b", true},
        {"saves/**", "saves", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/x/y/c", false},
        {"**", "", true},
        {"", "a", false},
        {"/a", "a", false},
        {"a//b", "a//b", true},
        {"a//b", "a/b", false},
        {"slot?.dat", "slot\xC3\x89.dat", false},
        {"slot??.dat", "slot\xC3\x89.dat", true},
        {"*", "*a", false},
        {"*a", "*a", true},
        {"*a*", "*a", true},
        {"a**", "abc", true},
        {"a**", "a/b", false},
        {"***", "x", true},
        {"*.SAV", "a.sav", false},
        {"*x*y", "axxbxy", true},
        {"?", "", false},
        {"[ab]", "a", false},
    };
    for (const auto& c : cases) {
        // Names the pattern and path in a failure, as the loop's line is the same for all rows.
        SCOPED_TRACE(c.pattern + " ~ " + c.path);
        EXPECT_EQ(glob::matches(c.pattern, c.path), c.matches);
    }
}

// Files every walk test starts from.
void make_tree(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "backup");
    std::filesystem::create_directories(root / "cache" / "deep");
    std::filesystem::create_directories(root / "x" / "y");
    // Holds no file, and no expected list below mentions it: a listing has files only.
    std::filesystem::create_directories(root / "empty");
    write_file(root / "profile.sav", "p");
    write_file(root / "a.tmp", "t");
    write_file(root / "backup" / "profile.sav", "bp");
    write_file(root / "cache" / "deep" / "c.bin", "c");
    write_file(root / "x" / "y" / "a.tmp", "xy");
}

// Keeps the listing's order, so comparing the result with a literal list checks the sort too.
std::vector<std::string> paths(const LocalSaves& saves) {
    std::vector<std::string> out;
    for (const auto& f : saves.files) {
        out.push_back(f.path);
    }
    return out;
}

TEST(SaveWalk, KeepsWhatThePatternsSelect) {
    TempDir dir;
    make_tree(dir.path());
    using V = std::vector<std::string>;
    struct Case {
        V include;
        V exclude;
        V expected;
    };
    const Case cases[] = {
        {{}, {}, {"a.tmp", "backup/profile.sav", "cache/deep/c.bin", "profile.sav", "x/y/a.tmp"}},
        {{"*.sav"}, {}, {"profile.sav"}},
        {{"**/*.sav"}, {}, {"backup/profile.sav", "profile.sav"}},
        {{}, {"**/*.tmp"}, {"backup/profile.sav", "cache/deep/c.bin", "profile.sav"}},
        {{"**"}, {"cache/**"}, {"a.tmp", "backup/profile.sav", "profile.sav", "x/y/a.tmp"}},
        {{""}, {}, {}},
        {{"/profile.sav"}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto saves = fingerprint(dir.path(), c.include, c.exclude);
        ASSERT_TRUE(saves.has_value());
        EXPECT_EQ(paths(*saves), c.expected);
    }
}

TEST(SaveWalk, SkipsLinksSpecialFilesOddNamesAndDeepFolders) {
    TempDir dir;
    const auto root = dir / "root";
    std::filesystem::create_directories(root);
    write_file(root / "kept.sav", "k");
    write_file(dir / "outside.sav", "secret");
    std::filesystem::create_symlink(dir / "outside.sav", root / "link.sav");
    // Points at the parent of the root, so following it would list "outside.sav" and come round to
    // the root again.
    std::filesystem::create_directory_symlink(dir.path(), root / "linked-folder");
    // A pipe is passed over by its type, before the hashing step could try to open it.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // The byte 0xFF never occurs in UTF-8. The folder is skipped whole, so "inner.sav" stays out
    // although its own name is valid.
    std::filesystem::create_directories(root / "bad\xFFname");
    write_file(root / "bad\xFFname" / "inner.sav", "i");
    write_file(root / "file\xFE.sav", "f");
    // Depth 32 is still walked, depth 33 is not.
    std::filesystem::path deep = root;
    std::string deep_path;
    // Puts one file at each level, named after its depth. The root is depth 0, so "at33" lies in
    // the first folder beyond the limit.
    for (int depth = 1; depth <= 33; ++depth) {
        deep /= "d";
        deep_path += "d/";
        std::filesystem::create_directory(deep);
        write_file(deep / ("at" + std::to_string(depth)), "");
    }
    const auto saves = fingerprint(root, {}, {});
    ASSERT_TRUE(saves.has_value());
    const auto listed = paths(*saves);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "kept.sav"), listed.end());
    // Built apart from `deep_path`, which has gone one level further and ends at 33 parts.
    std::string at32;
    for (int i = 0; i < 32; ++i) {
        at32 += "d/";
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), at32 + "at32"), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), deep_path + "at33"), listed.end());
    // The exact count also catches whatever the lookups above don't name: the links, the pipe and
    // both names that aren't UTF-8.
    EXPECT_EQ(listed.size(), 33u);  // kept.sav and at1 .. at32
}

// A root that is a link to a folder (a save folder moved elsewhere with a link left at its old
// path, chains and relative links too) lists that folder as the folder itself would list, with its
// file system; links inside it stay unfollowed. A link to a file or to nothing, a file and a
// missing root list nothing.
TEST(SaveWalk, RootThatIsALinkToAFolderListsThatFolder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real" / "sub");
    write_file(dir / "real" / "a.sav", "a");
    write_file(dir / "real" / "sub" / "b.sav", "b");
    write_file(dir / "outside.sav", "not a save of this root");
    std::filesystem::create_symlink(dir / "outside.sav", dir / "real" / "linked.sav");
    std::filesystem::create_directory_symlink(dir.path(), dir / "real" / "linked-folder");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // A relative target is resolved from the folder that holds the link, so this one goes through
    // "link" to "real"; "../real" below starts from "sub-of" in the same way.
    std::filesystem::create_directory_symlink("link", dir / "chain");
    std::filesystem::create_directories(dir / "sub-of");
    std::filesystem::create_directory_symlink("../real", dir / "sub-of" / "relative");
    write_file(dir / "file", "x");
    std::filesystem::create_symlink(dir / "file", dir / "link-to-file");
    std::filesystem::create_directory_symlink(dir / "gone", dir / "dangling");

    const auto real = fingerprint(dir / "real", {}, {});
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ(paths(*real), (std::vector<std::string>{"a.sav", "sub/b.sav"}));
    ASSERT_TRUE(real->fileSystem.has_value());
    for (const auto* name : {"link", "chain", "sub-of/relative"}) {
        SCOPED_TRACE(name);
        const auto saves = fingerprint(dir / name, {}, {});
        ASSERT_TRUE(saves.has_value());
        // The root comes back as the path that was asked for, although the files were read through
        // the link's target.
        EXPECT_EQ(saves->root, dir / name);
        EXPECT_EQ(saves->files, real->files);
        EXPECT_EQ(saves->fingerprint, real->fingerprint);
        EXPECT_EQ(saves->fileSystem, real->fileSystem);
        EXPECT_EQ(root_file_system(dir / name), real->fileSystem);
    }
    // The SHA-256 of no input: without files nothing is fed to the outer digest.
    const std::string empty_digest =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // None of these is a folder once followed. Each must give a successful, empty listing without
    // a file system, not an error.
    for (const auto* name : {"link-to-file", "dangling", "file", "missing"}) {
        SCOPED_TRACE(name);
        const auto saves = fingerprint(dir / name, {}, {});
        ASSERT_TRUE(saves.has_value());
        EXPECT_TRUE(saves->files.empty());
        EXPECT_EQ(saves->fingerprint, empty_digest);
        EXPECT_EQ(saves->root, dir / name);
        EXPECT_EQ(saves->fileSystem, std::nullopt);
    }
}

// The fingerprint layout computed another way: per file, path, NUL, size as 8 LE bytes, the
// content's digest.
std::string expected_fingerprint(const std::vector<std::pair<std::string, std::string>>& files) {
    // Collects the whole feed in memory and hashes it in one call, unlike the piecewise updates of
    // `fingerprint_of`. It doesn't sort, so the caller must pass the files in listing order.
    std::string feed;
    for (const auto& [path, content] : files) {
        feed += path;
        feed.push_back('\0');
        std::uint64_t size = content.size();
        for (int i = 0; i < 8; ++i) {
            // Takes the lowest byte first: a size of 5 becomes 05 followed by seven zero bytes.
            feed.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
        }
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
        feed.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    unsigned char outer[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(feed.data()), feed.size(), outer);
    return encoding::hex_lower(std::span<const std::uint8_t>(outer, sizeof outer));
}

TEST(SaveFingerprint, CoversNamesSizesAndContentsButNotTimes) {
    TempDir dir;
    const std::string big(20000, 'z');  // more than one 8 KiB read
    // Listed out of order on purpose of the sort check below, with an empty file, one in a folder
    // and a name beyond ASCII among them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"B.sav", "upper"}, {"a/b.sav", big}, {"a.sav", ""}, {"\xC3\xA9.sav", "e"}};
    for (const auto* name : {"one", "two"}) {
        for (const auto& [path, content] : files) {
            std::filesystem::create_directories((dir / name / path).parent_path());
            write_file(dir / name / path, content);
        }
    }
    ::utimensat(AT_FDCWD, (dir / "two" / "a.sav").c_str(), nullptr, 0);
    // Sets "a.sav" in the first tree to 1,000 seconds after 1970, while its twin in the second has
    // the current time. Equal fingerprints then show that times don't count.
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (dir / "one" / "a.sav").c_str(), old_times, 0);

    const auto one = fingerprint(dir / "one", {}, {});
    const auto two = fingerprint(dir / "two", {}, {});
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(two.has_value());
    auto sorted = files;
    // Pairs compare by path first, and as no path occurs twice the contents never decide the
    // order.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(one->fingerprint, expected_fingerprint(sorted));
    EXPECT_EQ(one->fingerprint, two->fingerprint);
    // The order is by byte value: 'B' (0x42) comes before 'a' (0x61), '.' (0x2E) before '/'
    // (0x2F), and 0xC3 last, which holds only if bytes compare as unsigned.
    EXPECT_EQ(paths(*one), (std::vector<std::string>{"B.sav", "a.sav", "a/b.sav", "\xC3\xA9.sav"}));
    // Index 1 is "a.sav" in the sorted list: 1,000 seconds are 1,000,000 ms.
    EXPECT_EQ(one->files[1].modifiedMs, 1'000'000u);
    EXPECT_EQ(one->files[2].size, big.size());

    // Only the name changes here, as the file is empty before and after. Renaming it back must
    // restore the old value.
    std::filesystem::rename(dir / "two" / "a.sav", dir / "two" / "c.sav");
    EXPECT_NE(fingerprint(dir / "two", {}, {})->fingerprint, one->fingerprint);
    std::filesystem::rename(dir / "two" / "c.sav", dir / "two" / "a.sav");
    EXPECT_EQ(fingerprint(dir / "two", {}, {})->fingerprint, one->fingerprint);
    // "uppex" is as long as "upper", so path and size stay the same and only the content digest
    // can make the difference.
    write_file(dir / "two" / "B.sav", "uppex");
    EXPECT_NE(fingerprint(dir / "two", {}, {})->fingerprint, one->fingerprint);
}

TEST(SaveFingerprint, UnreadableFileFailsWithIo) {
    TempDir dir;
    write_file(dir / "locked.sav", "x");
    // The other user must be able to enter and list the folder; otherwise the walk would fail
    // before the file is opened, and the test would check the wrong step.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(dir / "locked.sav", std::filesystem::perms::none);
    // Run as an unprivileged user because root may read a file whatever its mode. The walk needs
    // no read permission on the file to list it, so the error comes from hashing it.
    const auto answer = core::testing::as_unprivileged_user([&] {
        const auto saves = fingerprint(dir.path(), {}, {});
        return saves ? std::string("listed") : saves.error().code();
    });
    EXPECT_EQ(answer, "io");
}

TEST(SaveFingerprint, ArchiveSha256IsLowerHex) {
    // "abc" is a standard SHA-256 example, so the expected text doesn't depend on this code.
    // Comparing text also fixes lower case and the full 64 characters.
    EXPECT_EQ(archive_sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace saves
