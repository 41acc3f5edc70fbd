// json::Value storage, the writers' layouts and how numbers are told.
#include "json/value.h"

#include <gtest/gtest.h>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

// Checks that values keep their contents through copies and moves, that objects stay sorted, and
// that the writers and float formatting give exact text. The string lengths 0, 14, 15 and 1000
// exercise both short and long storage, and a moved-from value must read as null.
TEST(Value, StringsShortAndLongSurviveCopiesAndMoves) {
    for (std::string text : {std::string(), std::string("fourteen bytes"), std::string(15, 'x'),
                             std::string(1000, 'y')}) {
        json::Value v(text);
        json::Value copy = v;
        json::Value moved = std::move(v);
        EXPECT_EQ(copy.as_string(), text);
        EXPECT_EQ(moved.as_string(), text);
        EXPECT_TRUE(v.is_null());
    }
}

TEST(Value, ObjectsKeepKeysInByteOrderAndReplaceOnInsert) {
    json::Object o;
    o.insert_or_assign("b", 1);
    o.insert_or_assign("a", 2);
    // The two UTF-8 bytes of é start with 0xC3, above every ASCII letter, so the expected order is
    // B (0x42), a (0x61), b (0x62), é.
    o.insert_or_assign("\xC3\xA9", 3);
    o.insert_or_assign("B", 4);
    o.insert_or_assign("a", "again");
    EXPECT_EQ(json::write_value(json::Value(o)), R"({"B":4,"a":"again","b":1,"é":3})");
    EXPECT_TRUE(o.erase("b"));
    EXPECT_FALSE(o.erase("b"));
    ASSERT_NE(o.find("a"), nullptr);
    EXPECT_EQ(o.find("a")->as_string(), "again");
    EXPECT_EQ(o.find("zz"), nullptr);
    EXPECT_EQ(o.size(), 3u);
}

TEST(Writer, PrettyLayoutUsesTwoSpacesAndKeepsEmptyContainersClosed) {
    // The keys arrive unsorted and come out sorted, because parsing yields an Object.
    auto v = json::parse(R"({"list":[1,{"x":null}],"empty":[],"map":{},"s":"a\"b\u0001"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::write_value(*v, json::Style::pretty),
              "{\n"
              "  \"empty\": [],\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": null\n"
              "    }\n"
              "  ],\n"
              "  \"map\": {},\n"
              "  \"s\": \"a\\\"b\\u0001\"\n"
              "}");
    EXPECT_EQ(json::write_value(json::Value(json::Array()), json::Style::pretty), "[]");
}

TEST(Found, FloatsAreToldPositionallyWithShortestDigits) {
    // 2 to the 64th needs just 17 digits to be told apart from its neighbours; zeros fill the
    // remaining places.
    const std::pair<double, const char*> cases[] = {
        {2.0, "2.0"},
        {1e3, "1000.0"},
        {18446744073709551616.0, "18446744073709552000.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {1e-7, "0.0000001"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (auto [d, text] : cases) {
        EXPECT_EQ(json::format_found_float(d), text);
    }
    EXPECT_EQ(json::Found::string("a\"\\\n\x01").text(), R"(string "a\"\\\n\u{1}")");
}

}  // namespace
