#include "contracts/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "contracts/fixtures.h"
#include "json/golden.h"
#include "json/writer.h"

namespace {

using contracts::testing::digest;
using contracts::testing::parse_or_fail;

std::string json_text(std::string_view text) {
    return json::write_value(json::Value(text));
}

std::string chunk(char d, std::uint64_t offset, std::uint64_t size) {
    return fmt::format(R"({{"sha256": "{}", "offset": {}, "size": {}}})", digest(d), offset, size);
}

// A file; without chunks given, one chunk of digest b covers it (none when it is empty).
std::string file(std::string_view path, std::uint64_t size, bool executable = true,
                 std::optional<std::vector<std::string>> chunks = std::nullopt) {
    if (!chunks) {
        chunks.emplace();
        if (size > 0) {
            chunks->push_back(chunk('b', 0, size));
        }
    }
    return fmt::format(
        R"({{"path": {}, "size": {}, "sha256": "{}", "executable": {}, "chunks": [{}]}})",
        json_text(path), size, digest('a'), executable, fmt::join(*chunks, ", "));
}

std::string files(std::initializer_list<std::string> items) {
    return fmt::format(R"("files": [{}])", fmt::join(items, ", "));
}

std::string exe(std::string_view path) {
    return fmt::format(R"("launch": {{"exe": {}}})", json_text(path));
}

// Top-level members replace the small manifest's; "launch" and "chunking" merge one level.
// Unless the patch gives them, totalSize and chunkCount are recomputed from the files.
json::Value patched(std::string_view patch_members) {
    json::Value doc = parse_or_fail(contracts::testing::small_manifest_text());
    const json::Value patch = parse_or_fail("{" + std::string(patch_members) + "}");
    json::Object& object = doc.as_object();
    for (const json::Member& m : patch.as_object()) {
        json::Value* target = object.find(m.name());
        if ((m.name() == "launch" || m.name() == "chunking") && target && m.value.is_object()) {
            for (const json::Member& inner : m.value.as_object()) {
                target->as_object().insert_or_assign(inner.name(), inner.value);
            }
        } else {
            object.insert_or_assign(m.name(), m.value);
        }
    }
    const json::Value* file_list = object.find("files");
    if (file_list && file_list->is_array()) {
        std::uint64_t total = 0;
        std::set<std::string> digests;
        for (const json::Value& f : file_list->as_array()) {
            if (const json::Value* size = f.find("size"); size && size->kind() == json::Kind::u64) {
                total += size->as_u64();
            }
            if (const json::Value* chunks = f.find("chunks"); chunks && chunks->is_array()) {
                for (const json::Value& c : chunks->as_array()) {
                    if (const json::Value* sha = c.find("sha256"); sha && sha->is_string()) {
                        digests.emplace(sha->as_string());
                    }
                }
            }
        }
        if (!patch.find("totalSize")) {
            object.insert_or_assign("totalSize", json::Value(total));
        }
        if (!patch.find("chunkCount")) {
            object.insert_or_assign("chunkCount", json::Value(digests.size()));
        }
    }
    return doc;
}

std::string outcome(const json::Value& payload) {
    const auto parsed = manifest::parse_build_manifest(payload);
    return parsed ? "ok" : parsed.error().message();
}

struct Case {
    std::string name;
    std::string input;  // members that replace the small valid manifest's
    std::string expected;
};

// Every rule in its fixed order, each with its code and field path.
std::vector<Case> golden_cases() {
    const std::string big = std::to_string(manifest::max_file_size);
    const std::string too_big = std::to_string(manifest::max_file_size + 1);
    const std::vector<Case> cases{
        {"small valid manifest", "", "ok"},
        {"format", R"("format": "tovrin-launcher-build/2")", "format-unsupported at format"},
        {"game id", R"("gameId": "0F6E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B")",
         "invalid-uuid at gameId"},
        {"slug", R"("gameSlug": "Star-Fox")", "invalid-slug at gameSlug"},
        {"build id", R"("buildId": "1")", "invalid-uuid at buildId"},
        {"version empty", R"("version": "")", "invalid-version at version"},
        {"version blank", R"("version": "1 0")", "invalid-version at version"},
        {"version slash", R"("version": "1/0")", "invalid-version at version"},
        {"version 65 bytes", R"("version": ")" + std::string(65, '1') + "\"",
         "invalid-version at version"},
        {"version 64 bytes", R"("version": ")" + std::string(64, '1') + "\"", "ok"},
        {"version free form", R"("version": "1.0.0-beta+exp.sha.5")", "ok"},
        {"version underscore", R"("version": "_")", "ok"},
        {"created at", R"("createdAt": "2026-01-02T03:04:05Z")", "invalid-timestamp at createdAt"},
        {"chunking algo", R"("chunking": {"algo": "FastCDC"})", "chunking-unsupported at chunking"},
        {"chunking min", R"("chunking": {"min": 262143})", "chunking-unsupported at chunking"},
        {"chunking avg", R"("chunking": {"avg": 1048577})", "chunking-unsupported at chunking"},
        {"chunking max", R"("chunking": {"max": 8388608})", "chunking-unsupported at chunking"},
        {"first fault only", R"("format": "x", "gameId": "y")", "format-unsupported at format"},
        {"file path rule", files({file("game", 5), file("../x", 1)}),
         "path-dotdot at files[1].path"},
        {"files not sorted", files({file("b", 1), file("a", 1)}) + "," + exe("a"),
         "files-not-sorted at files[1].path"},
        {"duplicate file", files({file("a", 1), file("a", 1)}) + "," + exe("a"),
         "duplicate-path at files[1].path"},
        {"byte order",
         files({file("B", 1), file("a-b", 1), file("a/b", 1), file("a0", 1)}) + "," + exe("a0"),
         "ok"},
        {"path rule before order", files({file("b", 1), file("a/", 1)}),
         "path-empty-segment at files[1].path"},
        {"file too large",
         files({file("game", manifest::max_file_size + 1, true, std::vector<std::string>{})}),
         "size-too-large at files[0].size"},
        {"file sha256",
         R"("files": [{"path": "game", "size": 0, "sha256": ")" + std::string(64, 'A') +
             R"(", "executable": true, "chunks": []}])",
         "invalid-sha256 at files[0].sha256"},
        {"chunk sha256",
         files({file("game", 5, true,
                     std::vector<std::string>{R"({"sha256": "abc", "offset": 0, "size": 5})"})}),
         "invalid-sha256 at files[0].chunks[0].sha256"},
        {"chunk size 0", files({file("game", 0, true, std::vector{chunk('b', 0, 0)})}),
         "chunk-size-invalid at files[0].chunks[0].size"},
        {"chunk above 4 MiB",
         files({file("game", 4194305, true, std::vector{chunk('b', 0, 4194305)})}),
         "chunk-size-invalid at files[0].chunks[0].size"},
        {"chunk of 4 MiB",
         files({file("game", 4194304, true, std::vector{chunk('b', 0, 4194304)})}), "ok"},
        {"small last chunk",
         files({file("game", 7, true, std::vector{chunk('b', 0, 5), chunk('c', 5, 2)})}), "ok"},
        {"gap", files({file("game", 7, true, std::vector{chunk('b', 0, 5), chunk('c', 6, 1)})}),
         "chunks-not-contiguous at files[0].chunks[1].offset"},
        {"overlap", files({file("game", 7, true, std::vector{chunk('b', 0, 5), chunk('c', 4, 3)})}),
         "chunks-not-contiguous at files[0].chunks[1].offset"},
        {"empty file", files({file("game", 0)}), "ok"},
        {"empty file with a chunk", files({file("game", 0, true, std::vector{chunk('b', 0, 1)})}),
         "chunks-not-covering at files[0].chunks"},
        {"short cover", files({file("game", 6, true, std::vector{chunk('b', 0, 5)})}),
         "chunks-not-covering at files[0].chunks"},
        {"empty dir path", R"("emptyDirs": ["saves/"])", "path-empty-segment at emptyDirs[0]"},
        {"empty dirs not sorted", R"("emptyDirs": ["b", "a"])",
         "empty-dirs-not-sorted at emptyDirs[1]"},
        {"duplicate empty dir", R"("emptyDirs": ["a", "a"])", "duplicate-path at emptyDirs[1]"},
        {"files before empty dirs",
         files({file("b", 1), file("a", 1)}) + R"(, "emptyDirs": ["/x"])",
         "files-not-sorted at files[1].path"},
        {"case collision", files({file("A", 1), file("a", 1)}) + "," + exe("a"),
         "path-case-collision at files[1].path"},
        {"sharp s collision",
         files({file("STRASSE", 1), file("stra\u00DFe", 1)}) + "," + exe("STRASSE"),
         "path-case-collision at files[1].path"},
        {"final sigma collision",
         files({file("\u03C2", 1), file("\u03C3", 1)}) + "," + exe("\u03C2"),
         "path-case-collision at files[1].path"},
        {"file and empty dir", files({file("game", 5)}) + R"(, "emptyDirs": ["game"])",
         "path-case-collision at emptyDirs[0]"},
        {"file under a file", files({file("A/b", 1), file("a", 1)}) + "," + exe("a"),
         "path-file-dir-conflict at files[0].path"},
        {"empty dir under a file", files({file("game", 5)}) + R"(, "emptyDirs": ["GAME/x"])",
         "path-file-dir-conflict at emptyDirs[0]"},
        {"file in empty dir", files({file("game", 5), file("x/y", 1)}) + R"(, "emptyDirs": ["x"])",
         "empty-dir-not-empty at files[1].path"},
        {"empty dir in empty dir", R"("emptyDirs": ["x", "x/y"])",
         "empty-dir-not-empty at emptyDirs[1]"},
        {"deep ancestor",
         files({file("a/b/c/d", 1), file("a/b/c/e", 1)}) + R"(, "emptyDirs": ["A/B"])" + "," +
             exe("a/b/c/d"),
         "empty-dir-not-empty at files[0].path"},
        {"shared digest", files({file("a", 5), file("game", 5)}) + R"(, "chunkCount": 1)", "ok"},
        {"shared digest counted once",
         files({file("a", 5), file("game", 5)}) + R"(, "chunkCount": 2)",
         "chunk-count-mismatch at chunkCount"},
        {"digest twice in a file",
         files({file("game", 10, true, std::vector{chunk('b', 0, 5), chunk('b', 5, 5)})}) +
             R"(, "chunkCount": 1)",
         "ok"},
        {"digest with two sizes",
         files({file("a", 5), file("game", 4, true, std::vector{chunk('b', 0, 4)})}),
         "chunk-size-mismatch at files[1].chunks[0].size"},
        {"total above 2^36", R"("totalSize": )" + too_big, "size-too-large at totalSize"},
        {"total mismatch", R"("totalSize": 6)", "total-size-mismatch at totalSize"},
        {"count mismatch", R"("chunkCount": 2)", "chunk-count-mismatch at chunkCount"},
        {"no files", R"("files": [])", "launch-exe-missing at launch.exe"},
        {"exe path rule", exe("bin/../game"), "path-dotdot at launch.exe"},
        {"exe case differs", files({file("game.exe", 5)}) + "," + exe("Game.exe"),
         "launch-exe-missing at launch.exe"},
        {"exe not executable", files({file("game", 5, false)}),
         "launch-exe-not-executable at launch.exe"},
        {"exe not executable macos",
         files({file("game", 5, false)}) + R"(, "platform": "macos-arm64")",
         "launch-exe-not-executable at launch.exe"},
        {"exe not executable macos x64",
         files({file("game", 5, false)}) + R"(, "platform": "macos-x64")",
         "launch-exe-not-executable at launch.exe"},
        {"windows needs no flag",
         files({file("game", 5, false)}) + R"(, "platform": "windows-x64")", "ok"},
        {"working dir of a file",
         files({file("bin/game", 5)}) + R"(, "launch": {"exe": "bin/game", "workingDir": "bin"})",
         "ok"},
        {"working dir empty folder", R"("emptyDirs": ["bin"], "launch": {"workingDir": "bin"})",
         "ok"},
        {"working dir only below", R"("emptyDirs": ["bin/x"], "launch": {"workingDir": "bin"})",
         "launch-working-dir-missing at launch.workingDir"},
        {"working dir case",
         files({file("bin/game", 5)}) + R"(, "launch": {"exe": "bin/game", "workingDir": "Bin"})",
         "launch-working-dir-missing at launch.workingDir"},
        {"working dir prefix only",
         files({file("bin2/game", 5)}) + R"(, "launch": {"exe": "bin2/game", "workingDir": "bin"})",
         "launch-working-dir-missing at launch.workingDir"},
        {"working dir path rule", R"("launch": {"workingDir": "a//b"})",
         "path-empty-segment at launch.workingDir"},
        {"args", R"("launch": {"args": ["", "-x"]})", "ok"},
        {"arg with NUL", R"("launch": {"args": ["", "a\u0000b"]})",
         "launch-arg-invalid at launch.args[1]"},
        {"launch after totals", R"("launch": {"args": ["\u0000"]}, "chunkCount": 9)",
         "chunk-count-mismatch at chunkCount"},
        {"whole-number doubles",
         R"("files": [{"path": "game", "size": 5.0, "sha256": ")" + digest('a') +
             R"(", "executable": true, "chunks": [{"sha256": ")" + digest('b') +
             R"(", "offset": 0e0, "size": 5e0}]}], "totalSize": 5, "chunkCount": 1)",
         "ok"},
        {"unknown key", R"("extra": null)", "invalid-shape at "},
        {"unknown platform", R"("platform": "Linux-x64")", "invalid-shape at "},
        {"null member", R"("emptyDirs": null)", "invalid-shape at "},
        {"size as text", R"("totalSize": "5")", "invalid-shape at "},
        {"negative size", R"("totalSize": -5)", "invalid-shape at "},
        {"fraction", R"("chunkCount": 1.5)", "invalid-shape at "},
        {"above safe integers", R"("chunkCount": 9007199254740992)", "invalid-shape at "},
        {"shape before rules", R"("format": "x", "launch": {"args": [1]})", "invalid-shape at "},
        {"unknown launch key", R"("launch": {"cwd": "x"})", "invalid-shape at "},
    };
    return cases;
}

TEST(BuildManifest, GoldenCases) {
    json::testing::check_rows(golden_cases(),
                              [](std::string_view patch) { return outcome(patched(patch)); });
    EXPECT_EQ(outcome(parse_or_fail("[]")), "invalid-shape at ");
    EXPECT_EQ(outcome(parse_or_fail("{}")), "invalid-shape at ");
}

// The answer to a payload text: the record, or the text of why there is none.
using Answer = std::variant<manifest::BuildManifest, std::string>;

std::string describe(const Answer& answer) {
    const auto* record = std::get_if<manifest::BuildManifest>(&answer);
    return record ? "a record of version " + record->version : std::get<std::string>(answer);
}

// As a verified payload is opened without the text reading: parsed into a value, then read.
Answer value_path(std::string_view text) {
    const auto value = json::parse(text);
    if (!value || !value->is_object()) {
        return "not a JSON object";
    }
    auto parsed = manifest::parse_build_manifest(*value);
    return parsed ? Answer(std::move(*parsed)) : Answer(parsed.error().message());
}

// The text read straight into the record, then the rules; nothing when the reading declines.
std::optional<Answer> text_path(std::string_view text) {
    auto read = manifest::read_build_manifest_text(text);
    if (!read) {
        return std::nullopt;
    }
    if (auto violation = manifest::validate_build_manifest(*read)) {
        return violation->message();
    }
    return std::move(*read);
}

// Whenever the text reading gives a record, the value path gives the same one (and so the
// same answer); where it declines, the value path alone answers.
void expect_agreement(std::string_view name, std::string_view text, bool text_path_reads) {
    const auto fast = text_path(text);
    const Answer slow = value_path(text);
    EXPECT_EQ(fast.has_value(), text_path_reads) << name << ": " << describe(slow);
    if (fast) {
        EXPECT_TRUE(*fast == slow) << name << ": " << describe(*fast) << " / " << describe(slow);
    }
}

TEST(BuildManifest, TextReadingAgreesWithTheValuePath) {
    for (const auto& c : golden_cases()) {
        // Everything but a shape fault is read from the text.
        const bool shaped = c.expected != "invalid-shape at ";
        const json::Value document = patched(c.input);
        expect_agreement(c.name, json::write_value(document), shaped);
        expect_agreement(c.name + ", pretty", json::write_value(document, json::Style::pretty),
                         shaped);
    }

    const std::string small = contracts::testing::small_manifest_text();
    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string text = small;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string chunk = R"({"sha256": ")" + digest('b') + R"(", "offset": 0, "size": 5})";
    struct Crafted {
        std::string name;
        std::string text;
        bool text_path_reads;
    };
    const std::vector<Crafted> crafted{
        {"as written", small, true},
        {"blank around", " \n\t\r" + small + " \n\r\t", true},
        {"escaped key and text",
         edited(R"("gameSlug": "star-fox-2")", R"("game\u0053lug": "star\u002dfox-2")"), true},
        {"exponent sizes", edited(R"("totalSize": 5,)", R"("totalSize": 0.5e1,)"), true},
        {"1e3 sizes",
         [&] {
             std::string text = edited(R"("size": 5,)", R"("size": 1e3,)");
             text.replace(text.find(R"("size": 5})"), 10, R"("size": 1000.0})");
             return text.replace(text.find(R"("totalSize": 5)"), 14, R"("totalSize": 1E3)");
         }(),
         true},
        {"negative zero offset", edited(R"("offset": 0)", R"("offset": -0)"), true},
        {"repeated key, last good",
         edited(R"("version": "1.0.0")", R"("version": "x y", "version": "1.0.0")"), false},
        {"repeated key, last bad",
         edited(R"("version": "1.0.0")", R"("version": "1.0.0", "version": "x y")"), false},
        {"repeated nested key", edited(R"("exe": "game")", R"("exe": "game", "exe": "game")"),
         false},
        {"platform as a one-key object",
         edited(R"("platform": "linux-x64")", R"("platform": {"linux-x64": null})"), false},
        {"platform with a blank",
         edited(R"("platform": "linux-x64")", R"("platform": "linux-x64 ")"), false},
        {"chunk as an array", edited(chunk, R"([")" + digest('b') + R"(", 0, 5])"), false},
        {"file as an array",
         [&] {
             std::string text = small;
             const auto start = text.find(R"({"path": "game")");
             const auto end = text.find("}]}", start) + 3;
             return text.replace(start, end - start,
                                 R"(["game", 5, ")" + digest('a') + R"(", true, [)" + chunk + "]]");
         }(),
         false},
        {"launch as an array",
         edited(R"({"exe": "game", "args": [], "workingDir": ""})", R"(["game", [], ""])"), false},
        {"manifest as an array", "[" + small + "]", false},
        {"unknown nested key", edited(R"("workingDir": "")", R"("workingDir": "", "cwd": "")"),
         false},
        {"null member", edited(R"("workingDir": "")", R"("workingDir": null)"), false},
        {"number as a flag", edited(R"("executable": true)", R"("executable": 1)"), false},
        {"missing member", edited(R"("args": [], )", ""), false},
        {"text after the object", small + " {}", false},
        {"invalid UTF-8", edited(R"("version": "1.0.0")", "\"version\": \"1.0.\xC3\""), false},
        {"deep nesting in an unknown key",
         edited(R"("emptyDirs": [],)",
                R"("emptyDirs": [], "x": )" + std::string(200, '[') + std::string(200, ']') + ","),
         false},
    };
    for (const auto& c : crafted) {
        expect_agreement(c.name, c.text, c.text_path_reads);
    }
    // What some of them read as.
    const auto text_of = [&](std::string_view name) {
        return std::find_if(crafted.begin(), crafted.end(),
                            [&](const Crafted& c) { return c.name == name; })
            ->text;
    };
    const auto read = [](std::string_view text) {
        const Answer answer = value_path(text);
        const auto* record = std::get_if<manifest::BuildManifest>(&answer);
        return record ? "version " + record->version : describe(answer);
    };
    EXPECT_EQ(read(text_of("repeated key, last good")), "version 1.0.0");
    EXPECT_EQ(read(text_of("repeated key, last bad")), "invalid-version at version");
    EXPECT_EQ(read(text_of("platform as a one-key object")), "invalid-shape at ");
    EXPECT_EQ(read(text_of("manifest as an array")), "not a JSON object");
    EXPECT_EQ(read(text_of("file as an array")), "invalid-shape at ");
    EXPECT_EQ(read(text_of("text after the object")), "not a JSON object");
    const auto thousand = manifest::read_build_manifest_text(text_of("1e3 sizes"));
    ASSERT_TRUE(thousand);
    EXPECT_EQ(thousand->totalSize, 1000u);
    EXPECT_EQ(thousand->files[0].chunks[0].size, 1000u);
}

TEST(BuildManifest, MissingNestedKeysFailTheShape) {
    const std::string base = contracts::testing::small_manifest_text();
    for (const std::string_view member :
         {R"("args": [], )", R"(, "workingDir": "")", R"("executable": true,)", R"(, "offset": 0)",
          R"("chunkCount": 1)"}) {
        std::string text = base;
        const auto at = text.find(member);
        ASSERT_NE(at, std::string::npos) << member;
        text.erase(at, member.size());
        if (member == R"("chunkCount": 1)") {
            text.replace(text.find(R"("totalSize": 5,)"), 15, R"("totalSize": 5)");
        }
        EXPECT_EQ(outcome(parse_or_fail(text)), "invalid-shape at ") << member;
    }
}

TEST(BuildManifest, FileOfTheLargestSizeInLargestChunksIsValid) {
    // 2^36 bytes in 16384 chunks of 4 MiB, all of one digest.
    std::vector<std::string> chunks;
    for (std::uint64_t offset = 0; offset < manifest::max_file_size;
         offset += manifest::max_chunk_size) {
        chunks.push_back(chunk('c', offset, manifest::max_chunk_size));
    }
    EXPECT_EQ(outcome(patched(files({file("game", manifest::max_file_size, true, chunks)}))), "ok");
}

TEST(BuildManifest, ReadsTheRecordUnchanged) {
    const auto parsed =
        manifest::parse_build_manifest(parse_or_fail(contracts::testing::small_manifest_text()));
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
    const auto entries = manifest::collect_entries(file_list, dirs);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : entries) {
        seen.emplace_back(e.path, e.field());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "files[0].path"},
                                                                      {"b/c", "files[1].path"},
                                                                      {"d", "emptyDirs[0]"},
                                                                      {"e", "emptyDirs[1]"}}));
    EXPECT_TRUE(manifest::check_launch_arg(std::string_view("a\0b", 3)));
    EXPECT_FALSE(manifest::check_launch_arg(""));
    EXPECT_EQ(manifest::path_violation("a/..", "launch.exe"),
              (contracts::ContractError{"launch.exe", "path-dotdot"}));
    EXPECT_EQ(manifest::path_violation("a/..", "launch.exe")->message(),
              "path-dotdot at launch.exe");
    EXPECT_EQ(contracts::ContractError::invalid_shape().message(), "invalid-shape at ");
    EXPECT_FALSE(manifest::path_violation("a/b", "launch.exe"));
}

}  // namespace
