/*
 * Pins down the path checks on real temporary folders, from rules on the text alone to walks that
 * meet links and files in the wrong place. Results are turned into plain text first, "ok" or the
 * refusal, so tables can compare exact wording and a changed message fails a test. Cases that
 * alter the disk use a fresh folder, so an earlier setup cannot decide a later result. The mode
 * bits of set_executable and the hex form of a SHA-256 digest are checked as well.
 */
#include "install/safe_path.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "contracts/encoding.h"
#include "testing/temp_dir.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using core::testing::write_file;

// An unsafe path gives its bare text, and another error, such as a failed lstat, gives its
// message. A wrong kind of failure thus shows up as a mismatch with readable text.
std::string refusal_text(const std::expected<void, DownloadError>& result) {
    if (result) {
        return "ok";
    }
    const auto* unsafe = result.error().get_if<DownloadError::UnsafePath>();
    return unsafe != nullptr ? unsafe->text : result.error().message();
}

// Drops the path of a success and hands the rest to the overload above, so both kinds of result
// read alike in the tables.
std::string refusal_text(const std::expected<fs::path, DownloadError>& result) {
    return refusal_text(result ? std::expected<void, DownloadError>()
                               : std::expected<void, DownloadError>(std::unexpect, result.error()));
}

TEST(SafePath, CheckRelativeRulesAndTheReservedFolder) {
    // The reserved name is refused only as an exact first segment, which is why "bin/.tovrin" and
    // ".Tovrin/x" pass. For the empty path the text before the colon is empty too.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"data/file.bin", "ok"},
        {"bin/.tovrin", "ok"},
        {".Tovrin/x", "ok"},
        {".tovrin", ".tovrin: reserved for the launcher"},
        {".tovrin/installed.json", ".tovrin/installed.json: reserved for the launcher"},
        {"a/../b", "a/../b: path-dotdot"},
        {"a//b", "a//b: path-empty-segment"},
        {"C:/x", "C:/x: path-drive-letter"},
        {"/etc/passwd", "/etc/passwd: path-absolute"},
        {"", ": path-empty"},
    };
    for (const auto& [rel, expected] : cases) {
        EXPECT_EQ(refusal_text(safe_path::check_relative(rel)), expected) << rel;
    }
}

TEST(SafePath, CheckDirRefusesLinksAndNonFolders) {
    TempDir tmp;
    fs::create_directory(tmp / "real");
    // The link leads to a real folder, so a check that followed it would wrongly answer "ok".
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    write_file(tmp / "file", "x");
    EXPECT_EQ(refusal_text(safe_path::check_dir(tmp / "real")), "ok");
    EXPECT_EQ(refusal_text(safe_path::check_dir(tmp / "missing")), "ok");
    EXPECT_EQ(refusal_text(safe_path::check_dir(tmp / "link")),
              (tmp / "link").string() + " is a symlink");
    EXPECT_EQ(refusal_text(safe_path::check_dir(tmp / "file")),
              (tmp / "file").string() + " is not a folder");
}

TEST(SafePath, JoinRefusesLinksAndFileParents) {
    struct Case {
        std::string setup;  // what "data" is
        std::string rel;
        std::string expected;
    };
    // "data" is tried both as a parent and as the last segment: a file is refused only as a
    // parent, a link in both places, even when it stays inside the game folder.
    const std::vector<Case> cases{
        {"missing", "data/file.bin", "ok"},
        {"folder", "data/file.bin", "ok"},
        {"link-to-inside", "data/file.bin", "data/file.bin: crosses a symlink"},
        {"file", "data/file.bin", "data/file.bin: a parent is not a folder"},
        {"file", "data", "ok"},
        {"link-to-inside", "data", "data: crosses a symlink"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path game = tmp / "game";
        fs::create_directories(game / "inside");
        // "missing" matches no branch, so "data" is simply not there.
        if (c.setup == "folder") {
            fs::create_directory(game / "data");
        } else if (c.setup == "link-to-inside") {
            fs::create_directory_symlink(game / "inside", game / "data");
        } else if (c.setup == "file") {
            write_file(game / "data", "x");
        }
        EXPECT_EQ(refusal_text(safe_path::join(game, c.rel)), c.expected) << c.setup;
    }
}

TEST(SafePath, JoinUnderAMissingGameFolderIsThePlainPath) {
    TempDir tmp;
    // The root need not exist: the walk stops at the first missing segment and the joined path
    // comes back without creating anything.
    EXPECT_EQ(safe_path::join(tmp / "nope", "data/file.bin").value(),
              tmp / "nope" / "data/file.bin");
}

TEST(SafePath, JoinRefusesALinkAsTheLastSegment) {
    TempDir tmp;
    fs::create_directories(tmp / "data");
    write_file(tmp / "target", "x");
    // The parent is a real folder here, so only the look at the final entry can catch the link.
    fs::create_symlink(tmp / "target", tmp / "data" / "file.bin");
    EXPECT_EQ(refusal_text(safe_path::join(tmp.path(), "data/file.bin")),
              "data/file.bin: crosses a symlink");
}

TEST(SafePath, EnsureDirCreatesRealFoldersOnly) {
    TempDir tmp;
    // Neither folder exists beforehand, so this call has to make "saves" and then "slot" in it.
    EXPECT_EQ(safe_path::ensure_dir(tmp.path(), "saves/slot").value(), tmp / "saves/slot");
    EXPECT_TRUE(fs::is_directory(tmp / "saves/slot"));

    TempDir other;
    write_file(other / "saves", "x");
    EXPECT_EQ(refusal_text(safe_path::ensure_dir(other.path(), "saves/slot")),
              "saves/slot: a parent is not a folder");
    // The same request now fails one level deeper: "saves" is a folder, but "slot" is a file,
    // which the join accepts and only the look after mkdir refuses.
    fs::remove(other / "saves");
    fs::create_directory(other / "saves");
    write_file(other / "saves" / "slot", "x");
    EXPECT_EQ(refusal_text(safe_path::ensure_dir(other.path(), "saves/slot")),
              "saves/slot: not a real folder");
}

TEST(SafePath, SetExecutableTogglesTheThreeBits) {
    TempDir tmp;
    const fs::path file = tmp / "f";
    write_file(file, "x");
    // 0755 set to on stays as it is, and 0600 becomes 0711, not 0755: the execute bits are added
    // without granting any read bits.
    const std::vector<std::tuple<mode_t, bool, mode_t>> cases{
        {0644, true, 0755}, {0755, true, 0755}, {0755, false, 0644}, {0600, true, 0711}};
    for (const auto& [before, on, after] : cases) {
        // The mode is set by chmod and not at creation, so the umask has no say in the starting
        // value.
        ASSERT_EQ(::chmod(file.c_str(), before), 0);
        ASSERT_TRUE(safe_path::set_executable(file, on));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, after);
    }
}

TEST(SafePath, Sha256Hex) {
    // The digest is compared as text, so this also fixes its form: 64 lowercase hex digits with no
    // prefix.
    EXPECT_EQ(encoding::sha256_hex(encoding::as_bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace install
