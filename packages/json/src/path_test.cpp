// Paths in records: read and written as the string of their bytes on both reading paths, and
// the check that every path a value holds is UTF-8 before it is written.
#include "json/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "record_cases.h"

namespace {

namespace fs = std::filesystem;

// Holds a path in three ways, directly, in an optional and in a vector, so that the codec and the
// UTF-8 check are tried on each.
struct PathRecord {
    fs::path dir;
    std::optional<fs::path> spare;
    std::vector<fs::path> more;
    std::string note;  // not a path: its bytes are not the check's business
};

// Puts whole records inside a list and an optional, so the check has to go down into nested
// records to find their paths.
struct PathShelf {
    std::vector<PathRecord> records;
    std::optional<PathRecord> first;
    json::Object others;
};

}  // namespace

// The fields "more" and "note" may be left out: they are then read as empty and still written, as
// the expected texts below show.
template <>
inline constexpr auto json::record<PathRecord> = json::Record{
    "PathRecord", json::required("dir", &PathRecord::dir),
    json::optional("spare", &PathRecord::spare), json::defaulted("more", &PathRecord::more),
    json::defaulted("note", &PathRecord::note)};
template <>
inline constexpr auto json::record<PathShelf> =
    json::Record{"PathShelf", json::required("records", &PathShelf::records),
                 json::optional("first", &PathShelf::first), json::rest(&PathShelf::others)};

namespace {

// Each row has the input text and the outcomes of the two reading paths. Messages of the first
// carry a position and those of the second do not. The position follows the offending value: null
// ends at column 24, and the integer 3 stands at column 8.
TEST(PathCodec, ThePathsBytesAsAString) {
    json_record_testing::check<PathRecord>({
        {R"({"dir":"/games/caf\u00e9","spare":null,"more":["a","b/c/"]})",
         "ok: "
         "{\"dir\":\"/games/caf\xc3\xa9\",\"spare\":null,\"more\":[\"a\",\"b/c/\"],\"note\":\"\"}",
         "same"},
        {R"({"dir":"","spare":"./x"})", R"(ok: {"dir":"","spare":"./x","more":[],"note":""})",
         "same"},
        {R"({"dir":3})", "error: invalid type: integer `3`, expected a string at line 1 column 8",
         "error: invalid type: integer `3`, expected a string"},
        {R"({"dir":"/g","more":[null]})",
         "error: invalid type: null, expected a string at line 1 column 24",
         "error: invalid type: null, expected a string"},
    });
    EXPECT_EQ(json::to_value(fs::path("/games/g")), json::Value(std::string_view("/games/g")));
}

TEST(PathCodec, PathsAreUtf8WhereverTheRecordHoldsThem) {
    const PathRecord good{"/games/caf\xc3\xa9", "/spare", {"a", "b"}, "n"};
    // Changes a fresh copy of the good record, so each failing case has one bad path and nothing
    // else can cause the result.
    const auto with = [&](auto change) {
        PathRecord record = good;
        change(record);
        return record;
    };
    // The bad bytes differ in kind: 0xff occurs nowhere in UTF-8, 0xc3 lacks its continuation
    // byte, c0 af is an overlong form, and ed a0 80 encodes a surrogate.
    const struct {
        std::string_view name;
        PathShelf shelf;
        bool utf8;
    } cases[] = {
        {"all text", {{good, good}, good, {}}, true},
        {"nothing", {}, true},
        {"a record's path", {{good, with([](auto& r) { r.dir = "/g\xff"; })}, {}, {}}, false},
        {"an optional path", {{with([](auto& r) { r.spare = "/\xc3"; })}, {}, {}}, false},
        {"a path in a list",
         {{with([](auto& r) { r.more.push_back("\xc0\xaf"); })}, {}, {}},
         false},
        {"an optional record", {{}, with([](auto& r) { r.dir = "\xed\xa0\x80"; }), {}}, false},
        {"a string that is no path", {{with([](auto& r) { r.note = "\xff"; })}, {}, {}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::paths_are_utf8(c.shelf), c.utf8) << c.name;
    }
    // The check also takes containers of paths that are not part of a record; an empty optional
    // holds no path and so passes.
    EXPECT_FALSE(json::paths_are_utf8(std::vector<fs::path>{"/a", "/b\xfe"}));
    EXPECT_TRUE(json::paths_are_utf8(std::optional<fs::path>()));
}

}  // namespace
