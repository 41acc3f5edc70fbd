// The build manifest tests' inputs: the pieces of a manifest and the golden table of every rule.
#include "contracts/manifest_cases.h"

#include <fmt/format.h>

#include <set>

#include "contracts/fixtures.h"
#include "contracts/manifest.h"
#include "json/writer.h"

namespace contracts::testing {
namespace {

// Quotes and escapes the text as a JSON string, so that a path can be placed in a format string
// without breaking the document around it.
std::string json_text(std::string_view text) {
    return json::write_value(json::Value(text));
}

}  // namespace

// Doubled braces are fmt's escape for literal ones. chunk('b', 0, 5) gives an object with 64 b's,
// offset 0 and size 5. The numbers are not checked, so cases can ask for a size of 0 or a gap on
// purpose.
std::string chunk(char d, std::uint64_t offset, std::uint64_t size) {
    return fmt::format(R"({{"sha256": "{}", "offset": {}, "size": {}}})", digest(d), offset, size);
}

// The file's own digest is a row of a's whatever the size or chunks, so two files differ only in
// what the case passes in. fmt writes the flag as true or false, which is also its JSON form.
std::string file(std::string_view path, std::uint64_t size, bool executable,
                 std::optional<std::vector<std::string>> chunks) {
    // No value and an empty list mean different things. Without a value the default cover is
    // built; an empty list is kept, as in the "file too large" case, which has a size but no
    // chunks.
    if (!chunks) {
        chunks.emplace();
        // An empty file must have an empty chunk list, since a chunk of size 0 is itself a fault
        // (chunk-size-invalid).
        if (size > 0) {
            // Every default chunk has digest b. Files of equal size therefore share one chunk and
            // count once, but differing sizes break the rule that a digest has one size: a of 5
            // bytes and game of 4 would give chunk-size-mismatch. A case that expects "ok" or a
            // later fault needs equal sizes or chunks of its own.
            chunks->push_back(chunk('b', 0, size));
        }
    }
    return fmt::format(
        R"({{"path": {}, "size": {}, "sha256": "{}", "executable": {}, "chunks": [{}]}})",
        json_text(path), size, digest('a'), executable, fmt::join(*chunks, ", "));
}

// Returns a bare member without outer braces, so a case can append further members after a comma;
// patched adds the braces.
std::string files(std::initializer_list<std::string> items) {
    return fmt::format(R"("files": [{}])", fmt::join(items, ", "));
}

// Naming only the executable is enough, because patched merges "launch" and so keeps the small
// manifest's args and workingDir.
std::string exe(std::string_view path) {
    return fmt::format(R"("launch": {{"exe": {}}})", json_text(path));
}

// Starts from the valid manifest, applies the patch, then makes the totals fit the new files, so a
// case has to spell out only the member it is about. An empty patch becomes "{}" and leaves the
// manifest valid.
json::Value patched(std::string_view patch_members) {
    json::Value doc = parse_or_fail(contracts::testing::small_manifest_text());
    const json::Value patch = parse_or_fail("{" + std::string(patch_members) + "}");
    json::Object& object = doc.as_object();
    for (const json::Member& m : patch.as_object()) {
        json::Value* target = object.find(m.name());
        // Merging lets {"min": 262143} change one number while algo, avg and max stay valid. A
        // value that is not an object has no members to merge and replaces the whole member
        // instead.
        if ((m.name() == "launch" || m.name() == "chunking") && target && m.value.is_object()) {
            for (const json::Member& inner : m.value.as_object()) {
                // A key that the manifest lacks is added, not dropped; the "unknown launch key"
                // case needs its "cwd" to arrive in the document.
                target->as_object().insert_or_assign(inner.name(), inner.value);
            }
        } else {
            // Everything else is replaced whole, including "files", so a new list does not keep
            // the old "game" entry. Unknown names are added, as "extra" is.
            object.insert_or_assign(m.name(), m.value);
        }
    }
    // Looked up after the patch is applied, so the sums come from the files the case ends up with.
    // If "files" is not an array, the totals stay as they are.
    const json::Value* file_list = object.find("files");
    if (file_list && file_list->is_array()) {
        std::uint64_t total = 0;
        std::set<std::string> digests;
        for (const json::Value& f : file_list->as_array()) {
            // A size of another kind adds nothing to the sum, so a case that writes sizes as 5.0
            // should give its own totals, as "whole-number doubles" does.
            if (const json::Value* size = f.find("size"); size && size->kind() == json::Kind::u64) {
                total += size->as_u64();
            }
            if (const json::Value* chunks = f.find("chunks"); chunks && chunks->is_array()) {
                for (const json::Value& c : chunks->as_array()) {
                    if (const json::Value* sha = c.find("sha256"); sha && sha->is_string()) {
                        // The set counts each digest once over all files: a and game, each with
                        // one default chunk, give chunkCount 1, not 2.
                        digests.emplace(sha->as_string());
                    }
                }
            }
        }
        // A total named in the patch is left alone, or the mismatch cases could not exist: with
        // "totalSize": 6 the files still sum to 5, and the document keeps the 6.
        if (!patch.find("totalSize")) {
            object.insert_or_assign("totalSize", json::Value(total));
        }
        if (!patch.find("chunkCount")) {
            object.insert_or_assign("chunkCount", json::Value(digests.size()));
        }
    }
    return doc;
}

// Each expected text is "ok" or a code, " at " and a field path with indexes from 0. A shape fault
// has an empty path, so its text ends in a space. Only the first fault is expected, which lets
// cases with two faults pin the order: "launch after totals" has a NUL in an argument and a wrong
// chunkCount, and the count is reported.
std::vector<ManifestCase> golden_manifest_cases() {
    const std::string big = std::to_string(manifest::max_file_size);
    // The smallest value over the limit. It also differs from the files' sum of 5, so the case
    // shows that the size limit is tested before the sum.
    const std::string too_big = std::to_string(manifest::max_file_size + 1);
    const std::vector<ManifestCase> cases{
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
    // A new case that replaces "files" must keep an executable "game" or name another with exe().
    // Otherwise a list that passes every earlier rule ends in launch-exe-missing, as "no files"
    // does.
    return cases;
}

}  // namespace contracts::testing
