/*
 * Checks parse_launcher_update by making small edits to one valid record and comparing the result,
 * as text, with what each edit should give. The table test sends every row through a helper that
 * parses a fresh copy of the record, so no edit carries over to the next row. A second test reads
 * the decoded values back, which the table cannot show because it sees only "ok" or an error
 * message.
 */
#include "contracts/launcher_update.h"

#include <gtest/gtest.h>

#include "contracts/fixtures.h"
#include "json/golden.h"

namespace {

using contracts::testing::parse_or_fail;

// The base for both tests. It leaves minimumVersion out, so the unpatched record also covers the
// absent optional member, and its empty notes show that an empty text is accepted there.
std::string valid_update() {
    return R"({"format": "tovrin-launcher-update/1", "version": "1.4.0", "platform": "linux",
               "arch": "x64", "channel": "stable", "url": "https://u.example/pkg.tar.gz",
               "sha256": ")" +
           contracts::testing::digest('c') + R"(", "size": 1024, "notes": "",
               "pubDate": "2026-03-01T10:00:00.000Z"})";
}

// The valid record with top-level members replaced (or added).
std::string outcome(std::string_view patch_members) {
    json::Value doc = parse_or_fail(valid_update());
    if (!patch_members.empty()) {
        // Rows give bare members, so the braces are added here to make them an object that parses.
        const json::Value patch = parse_or_fail("{" + std::string(patch_members) + "}");
        for (const json::Member& m : patch.as_object()) {
            // A member is replaced whole or, like "extra" and "minimumVersion", added to the
            // record.
            doc.as_object().insert_or_assign(m.name(), m.value);
        }
    }
    const auto parsed = contracts::parse_launcher_update(doc);
    // An error's text is its code, " at " and its field. A shape error names no field, which is
    // why those rows expect "invalid-shape at " with a trailing space.
    return parsed ? "ok" : parsed.error().message();
}

TEST(LauncherUpdate, GoldenCases) {
    const std::string host_2048 = "https://" + std::string(2048 - 8, 'h');
    struct Row {
        std::string input;  // members that replace the valid record's
        std::string expected;
    };
    // The rows for shape errors use wrong types, unknown members and texts outside an enumeration;
    // the later ones pass the shape and break a field rule. Two rows carry two bad members each to
    // pin the order of the checks: pubDate is reported before minimumVersion, and url before
    // sha256. For size, 9007199254740991 is 2^53 - 1, the largest safe integer, and 2e0 is
    // accepted because its value is whole despite the exponent.
    const std::vector<Row> cases{
        {"", "ok"},
        {R"("minimumVersion": null)", "ok"},
        {R"("minimumVersion": "1.0.0-rc.1")", "ok"},
        {R"("extra": 1)", "invalid-shape at "},
        {R"("platform": "Linux")", "invalid-shape at "},
        {R"("platform": "linux-x64")", "invalid-shape at "},
        {R"("arch": "x86_64")", "invalid-shape at "},
        {R"("channel": "internal")", "invalid-shape at "},
        {R"("size": 1.5)", "invalid-shape at "},
        {R"("size": -1)", "invalid-shape at "},
        {R"("notes": null)", "invalid-shape at "},
        {R"("minimumVersion": 1)", "invalid-shape at "},
        {R"("format": "tovrin-launcher-build/1")", "format-unsupported at format"},
        {R"("version": "1.2")", "invalid-version at version"},
        {R"("version": "v1.2.3")", "invalid-version at version"},
        {R"("url": "https://a/b")", "ok"},
        {R"("url": "http://a")", "ok"},
        {R"("url": "https://")", "invalid-url at url"},
        {R"("url": "http:///a")", "invalid-url at url"},
        {R"("url": "ftp://a/b")", "invalid-url at url"},
        {R"("url": "HTTPS://a/b")", "invalid-url at url"},
        {R"("url": "https://a b")", "invalid-url at url"},
        {R"("url": "https://\u00E9")", "invalid-url at url"},
        {R"("url": "https://a\tb")", "invalid-url at url"},
        {R"("url": ")" + host_2048 + "\"", "ok"},
        {R"("url": ")" + host_2048 + "h\"", "invalid-url at url"},
        {R"("sha256": ")" + std::string(63, 'a') + "\"", "invalid-sha256 at sha256"},
        {R"("sha256": ")" + std::string(65, 'a') + "\"", "invalid-sha256 at sha256"},
        {R"("sha256": "A)" + std::string(63, 'a') + "\"", "invalid-sha256 at sha256"},
        {R"("size": 0)", "invalid-size at size"},
        {R"("size": 9007199254740991)", "ok"},
        {R"("size": 2e0)", "ok"},
        {R"("pubDate": "2026-03-01T10:00:00Z")", "invalid-timestamp at pubDate"},
        {R"("minimumVersion": "v1.0.0")", "invalid-version at minimumVersion"},
        {R"("minimumVersion": "v1.0.0", "pubDate": "x")", "invalid-timestamp at pubDate"},
        {R"("url": "ftp://x", "sha256": "x")", "invalid-url at url"},
    };
    json::testing::check_rows(cases, outcome);
}

TEST(LauncherUpdate, ReadsTheRecord) {
    auto doc = parse_or_fail(valid_update());
    // Set here because the base record lacks it; the last check of this test parses the base
    // unchanged to see the member stay empty.
    doc.as_object().insert_or_assign("minimumVersion", json::Value("1.0.0"));
    const auto u = contracts::parse_launcher_update(doc);
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->version, "1.4.0");
    EXPECT_EQ(u->platform, contracts::LauncherPlatform::linux);
    EXPECT_EQ(u->arch, contracts::LauncherArch::x64);
    EXPECT_EQ(u->channel, contracts::LauncherChannel::stable);
    EXPECT_EQ(u->url, "https://u.example/pkg.tar.gz");
    EXPECT_EQ(u->size, 1024u);
    EXPECT_EQ(u->pubDate, "2026-03-01T10:00:00.000Z");
    EXPECT_EQ(u->minimumVersion, "1.0.0");
    EXPECT_FALSE(contracts::parse_launcher_update(parse_or_fail(valid_update()))->minimumVersion);
}

}  // namespace
