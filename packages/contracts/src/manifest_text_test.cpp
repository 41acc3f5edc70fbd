// The build manifest's text reading against the value path: for every golden case and for
// texts crafted around what the text reading declines, both give the same answer.
#include "contracts/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/fixtures.h"
#include "contracts/manifest_cases.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace contracts::testing;

// The answer to a payload text: the record, or the text of why there is none.
using Answer = std::variant<manifest::BuildManifest, std::string>;

// With two alternatives in the variant, an answer that holds no record must hold the text, so
// std::get cannot throw here.
std::string describe(const Answer& answer) {
    const auto* record = std::get_if<manifest::BuildManifest>(&answer);
    return record ? "a record of version " + record->version : std::get<std::string>(answer);
}

// As a verified payload is opened without the text reading: parsed into a value, then read.
Answer value_path(std::string_view text) {
    // Text that does not parse and text that parses to something other than an object get the same
    // answer. The check comes before the manifest parser, so a top-level array is reported here
    // and not as a shape fault.
    const auto value = json::parse(text);
    if (!value || !value->is_object()) {
        return "not a JSON object";
    }
    auto parsed = manifest::parse_build_manifest(*value);
    // Both arms are made an Answer because a record and a string have no common type for the
    // conditional.
    return parsed ? Answer(std::move(*parsed)) : Answer(parsed.error().message());
}

// The text read straight into the record, then the rules; nothing when the reading declines.
std::optional<Answer> text_path(std::string_view text) {
    // This call reads without applying the rules, so they are run separately below; otherwise a
    // record that breaks a rule would be compared with the value path's error text.
    auto read = manifest::read_build_manifest_text(text);
    if (!read) {
        // An empty result means that the reading declined. It differs from a returned string,
        // which is a rule violation found in a record that was read.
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
    // Checked apart from the answers, since a reading that declined every text would otherwise
    // agree with the value path trivially.
    EXPECT_EQ(fast.has_value(), text_path_reads) << name << ": " << describe(slow);
    if (fast) {
        // Variants are equal only if they hold the same alternative with equal content, so a
        // record never matches an error text.
        EXPECT_TRUE(*fast == slow) << name << ": " << describe(*fast) << " / " << describe(slow);
    }
}

TEST(BuildManifest, TextReadingAgreesWithTheValuePath) {
    for (const auto& c : golden_manifest_cases()) {
        // Everything but a shape fault is read from the text.
        const bool shaped = c.expected != "invalid-shape at ";
        // The patch is applied once and the value written in two styles, so the same document is
        // read both with compact and with pretty spacing.
        const json::Value document = patched(c.input);
        expect_agreement(c.name, json::write_value(document), shaped);
        expect_agreement(c.name + ", pretty", json::write_value(document, json::Style::pretty),
                         shaped);
    }

    const std::string small = contracts::testing::small_manifest_text();
    // Replaces the first match of `from` in a fresh copy of the small manifest. A missing `from`
    // fails the test but returns the copy unchanged, because replace would throw on npos; ASSERT
    // cannot be used in a lambda that returns a value.
    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string text = small;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Must match the chunk in the small manifest byte for byte, since it is also the text searched
    // for when the chunk is turned into an array.
    const std::string chunk = R"({"sha256": ")" + digest('b') + R"(", "offset": 0, "size": 5})";
    // The flag says whether the text reading gives a record at all, not whether the record obeys
    // the rules.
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
             // The file size, the chunk size and the total must change together to stay
             // consistent. Each is written in another form of 1000, and the comma or brace after a
             // number tells the file's size from the chunk's.
             std::string text = edited(R"("size": 5,)", R"("size": 1e3,)");
             text.replace(text.find(R"("size": 5})"), 10, R"("size": 1000.0})");
             // Only the 14 characters up to the digit are replaced, so the comma after them stays.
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
             // The three closers end the chunk, the chunk list and the file, so adding 3 puts the
             // end just past the file object.
             const auto end = text.find("}]}", start) + 3;
             // The array holds the file's values without their keys, so only the missing object
             // form can be the reason for refusing it.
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
        // The name must be spelled exactly as in the table, because the iterator found is
        // dereferenced at once.
        return std::find_if(crafted.begin(), crafted.end(),
                            [&](const Crafted& c) { return c.name == name; })
            ->text;
    };
    // Goes through the value path, which alone answers for the texts that the text reading
    // declines.
    const auto read = [](std::string_view text) {
        const Answer answer = value_path(text);
        const auto* record = std::get_if<manifest::BuildManifest>(&answer);
        return record ? "version " + record->version : describe(answer);
    };
    // The last of two equal keys wins in the value path: "x y" followed by "1.0.0" reads as 1.0.0,
    // and the reverse order fails the version rule.
    EXPECT_EQ(read(text_of("repeated key, last good")), "version 1.0.0");
    EXPECT_EQ(read(text_of("repeated key, last bad")), "invalid-version at version");
    EXPECT_EQ(read(text_of("platform as a one-key object")), "invalid-shape at ");
    EXPECT_EQ(read(text_of("manifest as an array")), "not a JSON object");
    EXPECT_EQ(read(text_of("file as an array")), "invalid-shape at ");
    // The extra "{}" makes the whole parse fail, although the object before it is valid.
    EXPECT_EQ(read(text_of("text after the object")), "not a JSON object");
    // Called directly, to see that 1e3, 1000.0 and 1E3 all arrive as the integer 1000.
    const auto thousand = manifest::read_build_manifest_text(text_of("1e3 sizes"));
    ASSERT_TRUE(thousand);
    EXPECT_EQ(thousand->totalSize, 1000u);
    EXPECT_EQ(thousand->files[0].chunks[0].size, 1000u);
}

}  // namespace
