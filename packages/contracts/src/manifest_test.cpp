/*
 * Feeds JSON payloads to the build manifest parser and compares the outcome, either "ok" or the
 * exact error text. The failing inputs come from patching or cutting a small valid manifest, so a
 * case differs from a good one in a known place. Another test reads the small manifest's record
 * field by field, and the last calls the entry, launch argument and path helpers directly. The
 * tests share no state and can run in any order.
 */
#include "contracts/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/fixtures.h"
#include "contracts/manifest_cases.h"
#include "json/golden.h"

namespace {

using namespace contracts::testing;

// Folding success and failure into one string lets a single comparison check both acceptance and
// the exact error code and field.
std::string outcome(const json::Value& payload) {
    const auto parsed = manifest::parse_build_manifest(payload);
    return parsed ? "ok" : parsed.error().message();
}

TEST(BuildManifest, GoldenCases) {
    json::testing::check_rows(golden_manifest_cases(),
                              [](std::string_view patch) { return outcome(patched(patch)); });
    // The expected text ends right after "at " because a shape error names no field.
    EXPECT_EQ(outcome(parse_or_fail("[]")), "invalid-shape at ");
    EXPECT_EQ(outcome(parse_or_fail("{}")), "invalid-shape at ");
}

TEST(BuildManifest, MissingNestedKeysFailTheShape) {
    const std::string base = contracts::testing::small_manifest_text();
    // Except for the last, each member is cut together with one neighbouring comma, so the rest
    // stays valid JSON and the missing key is its only fault.
    for (const std::string_view member :
         {R"("args": [], )", R"(, "workingDir": "")", R"("executable": true,)", R"(, "offset": 0)",
          R"("chunkCount": 1)"}) {
        std::string text = base;
        const auto at = text.find(member);
        // Stops the test here, since erase would throw on npos.
        ASSERT_NE(at, std::string::npos) << member;
        text.erase(at, member.size());
        // This member is cut without a comma, which leaves the one after totalSize dangling. The
        // 15 characters replaced include that comma, so the text still parses.
        if (member == R"("chunkCount": 1)") {
            text.replace(text.find(R"("totalSize": 5,)"), 15, R"("totalSize": 5)");
        }
        EXPECT_EQ(outcome(parse_or_fail(text)), "invalid-shape at ") << member;
    }
}

TEST(BuildManifest, FileOfTheLargestSizeInLargestChunksIsValid) {
    // 2^36 bytes in 16384 chunks of 4 MiB, all of one digest.
    std::vector<std::string> chunks;
    // The offsets run 0, 4194304 and so on up to 2^36 - 2^22, so the chunks touch without a gap
    // and end exactly at the file size.
    for (std::uint64_t offset = 0; offset < manifest::max_file_size;
         offset += manifest::max_chunk_size) {
        chunks.push_back(chunk('c', offset, manifest::max_chunk_size));
    }
    EXPECT_EQ(outcome(patched(files({file("game", manifest::max_file_size, true, chunks)}))), "ok");
}

TEST(BuildManifest, ReadsTheRecordUnchanged) {
    const auto parsed =
        manifest::parse_build_manifest(parse_or_fail(contracts::testing::small_manifest_text()));
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error().message();
    const manifest::BuildManifest& m = *parsed;
    EXPECT_EQ(m.format, "tovrin-launcher-build/1");
    EXPECT_EQ(m.gameId, "0f6e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(m.gameSlug, "star-fox-2");
    EXPECT_EQ(m.buildId, "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.platform, contracts::Platform::linux_x64);
    EXPECT_EQ(m.createdAt, "2026-01-02T03:04:05.678Z");
    EXPECT_EQ(m.launch.exe, "game");
    EXPECT_TRUE(m.launch.args.empty());
    EXPECT_EQ(m.launch.workingDir, "");
    EXPECT_EQ(m.chunking.algo, "fastcdc");
    EXPECT_EQ(m.chunking.max, 4194304u);
    // Asserted before indexing; a wrong count must not lead to reading files[0] of an empty list.
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].path, "game");
    EXPECT_EQ(m.files[0].size, 5u);
    EXPECT_TRUE(m.files[0].executable);
    ASSERT_EQ(m.files[0].chunks.size(), 1u);
    EXPECT_EQ(m.files[0].chunks[0].sha256, digest('b'));
    EXPECT_EQ(m.files[0].chunks[0].offset, 0u);
    EXPECT_EQ(m.files[0].chunks[0].size, 5u);
    EXPECT_TRUE(m.emptyDirs.empty());
    EXPECT_EQ(m.totalSize, 5u);
    EXPECT_EQ(m.chunkCount, 1u);
}

TEST(BuildManifest, HelpersAndEntries) {
    std::vector<manifest::ManifestFile> file_list(2);
    file_list[0].path = "a";
    file_list[1].path = "b/c";
    const std::vector<std::string> dirs{"d", "e"};
    // Files come first, then directories, each in their given order, and the index in the field
    // text restarts at 0 for the directories.
    const auto entries = manifest::collect_entries(file_list, dirs);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : entries) {
        seen.emplace_back(e.path, e.field());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "files[0].path"},
                                                                      {"b/c", "files[1].path"},
                                                                      {"d", "emptyDirs[0]"},
                                                                      {"e", "emptyDirs[1]"}}));
    // The length is given explicitly because a view made from the bare literal would end at the
    // NUL and hold just "a".
    EXPECT_TRUE(manifest::check_launch_arg(std::string_view("a\0b", 3)));
    EXPECT_FALSE(manifest::check_launch_arg(""));
    // The second argument is passed through as the field of the error; "a/.." fails on its second
    // segment.
    EXPECT_EQ(manifest::path_violation("a/..", "launch.exe"),
              (contracts::ContractError{"launch.exe", "path-dotdot"}));
    EXPECT_EQ(manifest::path_violation("a/..", "launch.exe")->message(),
              "path-dotdot at launch.exe");
    EXPECT_EQ(contracts::ContractError::invalid_shape().message(), "invalid-shape at ");
    EXPECT_FALSE(manifest::path_violation("a/b", "launch.exe"));
}

}  // namespace
