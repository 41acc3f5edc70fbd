/*
 * Checks the launch options from the text rules up to storage. The split is compared word by word
 * and its refusals by their messages, then validate() is tried on both sides of its limits and
 * with names it must refuse. The storage test runs get() and set() against one Settings object and
 * compares the JSON kept there, so its steps depend on each other's order.
 */
#include "play/options.h"

#include <gtest/gtest.h>

namespace play::options {
namespace {

using Words = std::vector<std::string>;

// Covers empty words, quotes joined to plain text, a trailing backslash and white space beyond
// ASCII.
TEST(SplitArgs, WordsAsAShellMakesThem) {
    struct Case {
        std::string text;
        Words words;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {R"(-w "my save" 'a b')", {"-w", "my save", "a b"}},
        {"a\\ b", {"a b"}},
        {"'it''s'", {"its"}},
        {"''", {""}},
        {R"("")", {""}},
        {R"("say \"hi\" \n")", {R"(say "hi" \n)"}},
        {R"('a\b')", {R"(a\b)"}},
        {"\\", {""}},
        {"ab\\", {"ab"}},
        {"a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
        {"x\"y z\"'w'", {"xy zw"}},
        {"é \\é", {"é", "é"}},
    };
    for (const auto& c : cases) {
        const auto words = split_args(c.text);
        ASSERT_TRUE(words.has_value()) << c.text;
        EXPECT_EQ(*words, c.words) << c.text;
    }
}

TEST(SplitArgs, RefusesUnclosedQuotesAndNul) {
    const core::CoreError unclosed{"invalid-options",
                                   "The extra arguments have an unclosed quote."};
    // The fourth text is "a\" with its last quote escaped, so the quote that opened it is still
    // open at the end.
    for (const std::string text : {"'a", "\"a", "\"a\\", "\"a\\\"", "ok 'x"}) {
        EXPECT_EQ(split_args(text).error(), unclosed) << text;
    }
    // The length 4 is needed to carry the NUL past the end of the C string. The backslash before
    // it doesn't exempt it from the check.
    EXPECT_EQ(split_args(std::string("a\\\0b", 4)).error().message(),
              "The extra arguments contain a NUL character.");
}

TEST(LaunchOptionsValidate, LimitsAndNames) {
    settings::LaunchOptions o;
    o.extraArgs = std::string(max_extra_args_bytes, 'a');
    EXPECT_TRUE(validate(o).has_value());
    // The text has as many characters as the limit, but é takes two bytes in UTF-8, which shows
    // that bytes are counted.
    o.extraArgs = std::string(max_extra_args_bytes - 1, 'a') + "é";  // 8193 bytes
    EXPECT_EQ(validate(o).error().message(), "The extra arguments are too long.");
    o.extraArgs = "'";
    EXPECT_EQ(validate(o).error().message(), "The extra arguments have an unclosed quote.");

    settings::LaunchOptions env;
    // V0 to V63 fill the limit exactly; V64 below is the one too many.
    for (int i = 0; i < 64; ++i) {
        env.env["V" + std::to_string(i)] = "x";
    }
    EXPECT_TRUE(validate(env).has_value());
    env.env["V64"] = "x";
    EXPECT_EQ(validate(env).error(),
              (core::CoreError{"invalid-options", "Too many environment variables."}));

    struct Case {
        std::string name;
        std::string value;
        std::string quoted;
    };
    // Each row holds a name, a value and the name as the message must show it. In the GOOD row the
    // name is fine and the NUL in the value causes the refusal. The last row shows that é stays
    // readable while invisible characters become hex escapes.
    const std::vector<Case> bad = {
        {"PATH=x", "v", R"("PATH=x")"},
        {"", "v", R"("")"},
        {"GOOD", std::string("a\0b", 3), R"("GOOD")"},
        {std::string("A\0\t\r\n\"\\", 7), "v", R"("A\0\t\r\n\"\\")"},
        {"A\x01\u00ad\u200b\U000F0000é=", "v", R"("A\u{1}\u{ad}\u{200b}\u{f0000}é=")"},
    };
    for (const auto& c : bad) {
        settings::LaunchOptions o2;
        o2.env[c.name] = c.value;
        EXPECT_EQ(validate(o2).error().message(),
                  c.quoted + " can't be used as an environment variable name.")
            << c.quoted;
    }
    // LD_PRELOAD and friends are the player's own choice.
    settings::LaunchOptions preload;
    preload.env["LD_PRELOAD"] = "/x.so";
    EXPECT_TRUE(validate(preload).has_value());
}

// The first get() runs on settings without the key and must give the defaults.
TEST(LaunchOptionsStore, GetAndSetUnderGameOptions) {
    settings::Settings s;
    EXPECT_EQ(get(s, "g"), settings::LaunchOptions{});

    settings::LaunchOptions o{"-x", {{"A", "1"}}, true};
    ASSERT_TRUE(set(s, "g", o).has_value());
    EXPECT_EQ(get(s, "g"), o);
    EXPECT_EQ(json::write_value(*s.kept.find("gameOptions")),
              R"({"g":{"env":{"A":"1"},"extraArgs":"-x","skipCloudSaves":true}})");

    // Default options remove the member; the key stays.
    ASSERT_TRUE(set(s, "g", {}).has_value());
    EXPECT_EQ(json::write_value(*s.kept.find("gameOptions")), "{}");

    // A value that is not an object is replaced.
    s.kept.insert_or_assign("gameOptions", json::Value(7));
    ASSERT_TRUE(set(s, "h", o).has_value());
    EXPECT_EQ(get(s, "h"), o);

    // Invalid options change nothing.
    const auto before = json::write_value(*s.kept.find("gameOptions"));
    // The lone quote fails in split_args(), before set() touches the stored object.
    EXPECT_EQ(set(s, "h", settings::LaunchOptions{"'", {}, false}).error().code(),
              "invalid-options");
    EXPECT_EQ(json::write_value(*s.kept.find("gameOptions")), before);

    // A stored member that does not read gives the defaults and stays as it is.
    auto parsed = json::parse(R"({"g":{"skipCloudSaves":"yes"}})");
    // The string "yes" stands where a boolean is expected, so the whole member fails to read.
    s.kept.insert_or_assign("gameOptions", *parsed);
    EXPECT_EQ(get(s, "g"), settings::LaunchOptions{});
    EXPECT_EQ(json::write_value(*s.kept.find("gameOptions")), R"({"g":{"skipCloudSaves":"yes"}})");
}

}  // namespace
}  // namespace play::options
