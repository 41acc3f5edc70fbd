// The text reader: syntax messages with their positions, number kinds, nesting.
#include "json/reader.h"

#include <gtest/gtest.h>

#include "json/golden.h"
#include "json/writer.h"

namespace {

// "ok: <compact text>" or "error: <message>".
std::string outcome(std::string_view text) {
    // Writing the value back makes each row check the parsed content too, not just that parsing
    // succeeded.
    auto v = json::parse(text);
    return v ? "ok: " + json::write_value(*v) : "error: " + v.error().message();
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(Reader, SyntaxMessagesAndPositions) {
    const Case cases[] = {
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"   ", "error: EOF while parsing a value at line 1 column 3"},
        {"[", "error: EOF while parsing a list at line 1 column 1"},
        {"{", "error: EOF while parsing an object at line 1 column 1"},
        {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
        {"tru", "error: EOF while parsing a value at line 1 column 3"},
        {"trux", "error: expected ident at line 1 column 4"},
        {"nul", "error: EOF while parsing a value at line 1 column 3"},
        {"@", "error: expected value at line 1 column 1"},
        {"\"\\x\"", "error: invalid escape at line 1 column 3"},
        {"01", "error: invalid number at line 1 column 2"},
        {"1.", "error: EOF while parsing a value at line 1 column 2"},
        {"1.x", "error: invalid number at line 1 column 3"},
        {"-", "error: EOF while parsing a value at line 1 column 1"},
        {"-x", "error: invalid number at line 1 column 2"},
        {"1e", "error: EOF while parsing a value at line 1 column 2"},
        {"1e+x", "error: invalid number at line 1 column 4"},
        {"1e400", "error: number out of range at line 1 column 5"},
        {"\"\\ud800\"", "error: unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "error: lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\u12\"", "error: EOF while parsing a string at line 1 column 6"},
        {"\"\\uZZZZ\"", "error: invalid escape at line 1 column 7"},
        {"\"a\x01\"",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
         "3"},
        {"\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
        {"{1:2}", "error: key must be a string at line 1 column 2"},
        {"[1,]", "error: trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
        {"1 2", "error: trailing characters at line 1 column 3"},
        {"[\n1,\n2 3]", "error: expected `,` or `]` at line 3 column 3"},
        {"\t\r\n 1", "ok: 1"},
        {"\"\\ud83d\\ude00 \\u00e9\\n\\/\"", "ok: \"\xF0\x9F\x98\x80 \xC3\xA9\\n/\""},
    };
    json::testing::check_rows(cases, outcome);
}

// The rows sit on both sides of each limit between the kinds: 2^64 - 1 is still u64 and 2^64 is a
// double, -2^63 is still i64 and one less is a double. A point or an exponent makes a double even
// of a whole number, and -0 keeps its sign that way.
TEST(Reader, NumberKinds) {
    struct NumberCase {
        std::string input;
        json::Kind kind;
        std::string written;
    };
    const NumberCase cases[] = {
        {"0", json::Kind::u64, "0"},
        {"18446744073709551615", json::Kind::u64, "18446744073709551615"},
        {"18446744073709551616", json::Kind::f64, "1.8446744073709552e19"},
        {"-1", json::Kind::i64, "-1"},
        {"-9223372036854775808", json::Kind::i64, "-9223372036854775808"},
        {"-9223372036854775809", json::Kind::f64, "-9.223372036854776e18"},
        {"-0", json::Kind::f64, "-0.0"},
        {"1e3", json::Kind::f64, "1000.0"},
        {"2.0", json::Kind::f64, "2.0"},
        {"0.1", json::Kind::f64, "0.1"},
        {"1e-400", json::Kind::f64, "0.0"},
        {"1.5E-7", json::Kind::f64, "1.5e-7"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.input);
        // The streamed message is evaluated only when the assertion fails, so error() isn't called
        // on a value that parsed. ASSERT also leaves the test before the lines below use v.
        ASSERT_TRUE(v) << c.input << ": " << v.error().message();
        // The kind is compared as well as the text, to pin down how the number is stored and not
        // just how it is written.
        EXPECT_EQ(v->kind(), c.kind) << c.input;
        EXPECT_EQ(json::write_value(*v), c.written) << c.input;
    }
}

TEST(Reader, NestingLimit) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // 127 levels is the deepest nesting accepted; the next line adds one more, and the refused
    // bracket is itself byte 128.
    EXPECT_TRUE(json::parse(nested(127)));
    EXPECT_EQ(outcome(nested(128)), "error: recursion limit exceeded at line 1 column 128");
    // Far deeper input fails the same way without exhausting the stack.
    EXPECT_EQ(outcome(std::string(100000, '{')), "error: key must be a string at line 1 column 2");
    // The object uses one level and its first five bytes, so the 127th bracket is the one refused,
    // at column 5 + 127 = 132.
    EXPECT_EQ(outcome("{\"a\":" + std::string(200000, '[')),
              "error: recursion limit exceeded at line 1 column 132");
}

// Keys come out in byte order: Z (0x5A) precedes a (0x61), and the two-byte é, starting with 0xC3,
// is last. The key b appears twice and keeps 3, the later value.
TEST(Reader, ObjectsKeepTheLastOfRepeatedKeysInKeyOrder) {
    EXPECT_EQ(outcome(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5})"),
              "ok: {\"Z\":5,\"a\":2,\"b\":3,\"\xC3\xA9\":4}");
}

}  // namespace

namespace {

// Long strings are scanned a word at a time: escapes, control characters and non-ASCII bytes
// must be found at every offset within a word.
TEST(Reader, StringsAreScannedCorrectlyAtEveryOffset) {
    // Counted from the opening quote, offsets 0 to 15 fall into the two words that fit in the
    // text, and 16 to 19 into the tail that is read byte by byte.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string before(at, 'a');
        // Keeps the padding at 19 bytes in total, so only the place of the tested bytes changes
        // between rounds.
        std::string after(19 - at, 'b');
        auto text = [&](std::string_view middle) {
            return "\"" + before + std::string(middle) + after + "\"";
        };
        // The escape is decoded on reading and escaped again on writing, so the output equals the
        // input.
        EXPECT_EQ(outcome(text("\\n")), "ok: \"" + before + "\\n" + after + "\"") << at;
        EXPECT_EQ(outcome(text("\xC3\xA9")), "ok: \"" + before + "\xC3\xA9" + after + "\"") << at;
        // Bad UTF-8 is reported after the closing quote: two quotes, one bad byte and 19 letters
        // make column 22 at every offset.
        EXPECT_EQ(outcome(text("\xC3")), "error: invalid unicode code point at line 1 column " +
                                             std::to_string(at + after.size() + 3))
            << at;
        // A control character stops the scan where it stands, so the column is the opening quote,
        // `at` letters and the character itself.
        EXPECT_EQ(outcome(text("\x1f")),
                  "error: control character (\\u0000-\\u001F) found while parsing a string at line "
                  "1 column " +
                      std::to_string(at + 2))
            << at;
        // The closing quote must end the string at any offset. The x after it is then trailing
        // text, at column at + 3.
        EXPECT_EQ(outcome("\"" + before + "\"x" + after),
                  "error: trailing characters at line 1 column " + std::to_string(at + 3))
            << at;
    }
}

}  // namespace
