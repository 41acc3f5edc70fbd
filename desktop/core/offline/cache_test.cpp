/*
 * Checks the page cache from key to disk: first how keys and persons become names, then the exact
 * text of written files, which damaged files are refused, and what clearing a person removes. The
 * file tests each work in their own TempDir and go through the real file system, planting raw
 * files where the cache itself would not write them.
 */
#include "offline/cache.h"

#include <gtest/gtest.h>

#include <string>

#include "contracts/encoding.h"
#include "json/json.h"
#include "testing/temp_dir.h"

namespace offline::cache {
namespace {

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// Writes raw text past the cache's own writer, so a test can plant files that write would not
// produce.
void put(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    write_file(file, text);
}

std::string sha(std::string_view text) {
    return encoding::sha256_hex(encoding::as_bytes(text));
}

TEST(PageCachePaths, SlugKeysStayAndEverythingElseIsHashed) {
    const std::string uuid_key = "game-0d6f5a1c-2b3e-4c5d-8e9f-0a1b2c3d4e5f";
    // Every character here is fine in a slug; at 65 of them it is the length alone that sends the
    // key to its hash.
    const std::string long_key(65, 'a');
    const struct {
        std::string key;
        std::string name;
    } cases[] = {
        {"library", "library"},
        {"games", "games"},
        {uuid_key, uuid_key},
        {long_key, sha(long_key)},
        {"games-a_b", sha("games-a_b")},
        {"games-a=b", sha("games-a=b")},
        {"games-a.b", sha("games-a.b")},
        {"games-Ab", sha("games-Ab")},
        {"games-", sha("games-")},
        {"", sha("")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(public_path(c.key), "public/" + c.name) << c.key;
    }
    // In a person's area the sub is hashed while a slug key stays as it is.
    EXPECT_EQ(person_path("alice", "library"), "people/" + sha("alice") + "/library");
    EXPECT_EQ(person_path("alice", "me"), person_path("alice", "me"));
    EXPECT_NE(person_path("alice", "me"), person_path("bob", "me"));
    // The sub is hashed even when it would be a fine file name.
    EXPECT_EQ(person_folder("a"), sha("a"));
    // This variant hashes without asking whether the key is a slug.
    EXPECT_EQ(public_hashed_path("news-foo-2"), "public/" + sha("news-foo-2"));
}

TEST(PageCacheFiles, WritesCompactWithCachedAtFirstAndCreatesTheFolders) {
    TempDir dir;
    // The folder "cache" does not exist yet; the write below has to create it along with the
    // person's area.
    const PageCache cache = root(dir / "cache");
    const std::string name = person_path("alice", "me");
    ASSERT_TRUE(
        write(cache, name, *json::parse(R"({"b":[1, 2],"a":"x"})"), "2026-01-02T03:04:05.006Z"));
    // The spaces of the input are gone and "a" comes before "b", whatever order the data was
    // parsed in.
    EXPECT_EQ(read_file(dir / "cache" / (name + ".json")),
              R"({"cachedAt":"2026-01-02T03:04:05.006Z","data":{"a":"x","b":[1,2]}})");

    // Written back, a file with `data` first gets `cachedAt` first.
    put(file_of(cache, "public/x"), R"( {"data": null, "cachedAt": "t", "extra": 1} )");
    auto entry = read(cache, "public/x");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->cachedAt, "t");
    // Only data and cachedAt are handed back, so "extra" does not survive the rewrite.
    ASSERT_TRUE(write(cache, "public/x", entry->data, entry->cachedAt));
    EXPECT_EQ(read_file(file_of(cache, "public/x")), R"({"cachedAt":"t","data":null})");
}

TEST(PageCacheFiles, DamagedOrForeignFilesReadAsNotSaved) {
    TempDir dir;
    const PageCache cache = root(dir.path());
    // An array is read by position, cachedAt then data, and unknown fields are ignored; a missing,
    // mistyped or repeated field, trailing text, a cut-off value and an empty file all make the
    // entry unreadable.
    const struct {
        std::string text;
        bool readable;
    } cases[] = {
        {R"({"cachedAt":"t","data":{"k":1}})", true},
        {R"(["t",{"k":1}])", true},
        {R"({"cachedAt":"t","data":1,"other":true})", true},
        {R"({"cachedAt":"t"})", false},
        {R"({"cachedAt":5,"data":1})", false},
        {R"({"cachedAt":"t","cachedAt":"u","data":1})", false},
        {R"({"cachedAt":"t","data":1} x)", false},
        {R"({"cachedAt":"t","data":)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so a result depends on that case's text alone.
        put(file_of(cache, "public/p"), c.text);
        EXPECT_EQ(read(cache, "public/p").has_value(), c.readable) << c.text;
    }
    EXPECT_FALSE(read(cache, "public/missing"));
    // This makes a directory called "folder.json", right where the page's file would be.
    fs::create_directories(file_of(cache, "public/folder"));
    EXPECT_FALSE(read(cache, "public/folder"));
}

TEST(PageCacheFiles, ClearPersonRemovesTheAreaAndNeverFollowsALink) {
    TempDir dir;
    const PageCache cache = root(dir / "cache");
    EXPECT_TRUE(clear_person(cache, "nobody"));  // nothing saved: success

    ASSERT_TRUE(write(cache, person_path("alice", "me"), json::Value(1), "t"));
    ASSERT_TRUE(write(cache, person_path("bob", "me"), json::Value(2), "t"));
    ASSERT_TRUE(clear_person(cache, "alice"));
    EXPECT_FALSE(fs::exists(dir / "cache" / "people" / person_folder("alice")));
    // Bob's page shows that only the named person's area was removed.
    EXPECT_TRUE(read(cache, person_path("bob", "me")));

    // A link in place of the area: the link goes, what it points to stays.
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere" / "keep", "x");
    // The link's parent, `people`, is still there because Bob's page was kept.
    fs::create_directory_symlink(dir / "elsewhere",
                                 dir / "cache" / "people" / person_folder("carol"));
    ASSERT_TRUE(clear_person(cache, "carol"));
    // symlink_status looks at the link itself; a plain exists would follow it, and a link left
    // dangling would pass for a removed one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cache" / "people" / person_folder("carol"))));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));
}

}  // namespace
}  // namespace offline::cache
