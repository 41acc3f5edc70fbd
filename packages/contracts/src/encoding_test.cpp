/*
 * Exercises the text encodings and identifier rules with fixed examples, mostly one list of
 * accepted and one of refused texts for each rule. The refused texts tend to break a single rule
 * each, and a failure prints the text concerned. Encoders are also checked against their decoders,
 * and the safe-integer tests pin down the exact error messages, both from parsed values and from
 * text.
 */
#include "contracts/encoding.h"

#include <gtest/gtest.h>

#include <random>

#include "contracts/sha256.h"

#include "json/reader.h"

namespace {

using encoding::Bytes;

TEST(Hex, LowerCaseDigitsAndDigest) {
    EXPECT_EQ(encoding::hex_lower(Bytes{0x00, 0xAB, 0xFF}), "00abff");
    EXPECT_EQ(encoding::hex_lower(Bytes{}), "");
    EXPECT_EQ(encoding::sha256_hex(Bytes{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(encoding::sha256_hex(encoding::as_bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces hash as their concatenation, and a finished hasher starts over.
TEST(Sha256, StreamsPiecesAndStartsOverAfterEachDigest) {
    encoding::Sha256 hasher;
    hasher.add("a");
    // An empty piece between two others must leave the digest unchanged.
    hasher.add("");
    hasher.add("bc");
    EXPECT_EQ(hasher.finish_hex(), encoding::sha256_hex(encoding::as_bytes("abc")));
    // Nothing was added since finish_hex, so the digest of no bytes shows that the hasher did
    // start over.
    EXPECT_EQ(encoding::hex_lower(hasher.finish()), encoding::sha256_hex(Bytes{}));
}

TEST(Base64Url, StrictUnpadded) {
    // An empty text is a success with no bytes, which differs from the empty optional of a
    // refusal.
    EXPECT_EQ(encoding::decode_base64url(""), Bytes{});
    EXPECT_EQ(encoding::decode_base64url("QQ"), Bytes{0x41});
    EXPECT_EQ(encoding::decode_base64url("QUI"), (Bytes{0x41, 0x42}));
    EXPECT_EQ(encoding::decode_base64url("-_8"), (Bytes{0xFB, 0xFF}));
    // "QR" and "QUK" have unused bits set, "Q" has an impossible length, and the others hold
    // padding, whitespace or characters of the other alphabet. The last text has bytes above 0x7F,
    // which would index outside the table if they were taken as signed.
    for (const char* refused :
         {"QR", "QQ==", "Q", "QUJ=", "a+b_", "ab/c", "QU I", "QUJ\n", "QUK", "\xC3\xA9\xC3\xA9"}) {
        EXPECT_FALSE(encoding::decode_base64url(refused)) << refused;
    }
    // Into memory of the caller's, of exactly the decoded size.
    EXPECT_EQ(encoding::base64url_decoded_size(0), 0u);
    EXPECT_EQ(encoding::base64url_decoded_size(2), 1u);
    // One whole group gives 3 bytes and the three characters left give 2.
    EXPECT_EQ(encoding::base64url_decoded_size(7), 5u);
    EXPECT_EQ(encoding::base64url_decoded_size(8), 6u);
    EXPECT_FALSE(encoding::base64url_decoded_size(5));
    Bytes out(2);
    EXPECT_TRUE(encoding::decode_base64url_into("-_8", out));
    EXPECT_EQ(out, (Bytes{0xFB, 0xFF}));
    // "QQ" is valid but decodes to one byte, not the two offered; the next two texts have the
    // right size and fail on unused bits and on the alphabet.
    EXPECT_FALSE(encoding::decode_base64url_into("QQ", out));
    EXPECT_FALSE(encoding::decode_base64url_into("QUK", out));
    EXPECT_FALSE(encoding::decode_base64url_into("Q+I", out));
}

TEST(Base64, CanonicalPadded) {
    EXPECT_EQ(encoding::decode_canonical_base64(""), Bytes{});
    EXPECT_EQ(encoding::decode_canonical_base64("QQ=="), Bytes{0x41});
    EXPECT_EQ(encoding::decode_canonical_base64("QUI="), (Bytes{0x41, 0x42}));
    EXPECT_EQ(encoding::decode_canonical_base64("+/8="), (Bytes{0xFB, 0xFF}));
    // "QQ", "QQ=" and "QUJ" fail on their length alone. "Q===" and "====" still hold a '=' after
    // two are removed, and "QQ=A" and "QQ==QQ==" have one before the end.
    for (const char* refused :
         {"QQ", "QR==", "QQ=", "Q===", "====", "QUJ", "QQ==QQ==", "-_8=", "QUK=", "QQ=A"}) {
        EXPECT_FALSE(encoding::decode_canonical_base64(refused)) << refused;
    }
}

TEST(Base64, EncodesTheStandardVectors) {
    // The lengths from 0 to 6 take each remainder of three twice or more, so each form of padding
    // occurs; the last row reaches the characters '+' and '/'.
    const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                     {"f", "Zg=="},
                                                                     {"fo", "Zm8="},
                                                                     {"foo", "Zm9v"},
                                                                     {"foob", "Zm9vYg=="},
                                                                     {"fooba", "Zm9vYmE="},
                                                                     {"foobar", "Zm9vYmFy"},
                                                                     {"\xFB\xFF", "+/8="}};
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(encoding::encode_canonical_base64(encoding::as_bytes(plain)), text) << text;
        std::string into(encoding::canonical_base64_size(plain.size()), '?');
        EXPECT_TRUE(encoding::encode_canonical_base64_into(encoding::as_bytes(plain), into));
        EXPECT_EQ(into, text);
        // One character too many must be refused, since the buffer has to match the encoded size
        // exactly.
        into.push_back('?');
        EXPECT_FALSE(encoding::encode_canonical_base64_into(encoding::as_bytes(plain), into));
    }
    EXPECT_EQ(encoding::encode_base64url(encoding::as_bytes("\xFB\xFF")), "-_8");
    EXPECT_EQ(encoding::encode_base64url(encoding::as_bytes("fooba")), "Zm9vYmE");
}

TEST(Base64, EveryLengthRoundTrips) {
    // The fixed seed makes each run test the same bytes, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 70; ++length) {
        Bytes bytes(length);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        EXPECT_EQ(encoding::decode_base64url(encoding::encode_base64url(bytes)), bytes);
        EXPECT_EQ(encoding::decode_canonical_base64(encoding::encode_canonical_base64(bytes)),
                  bytes);
    }
}

TEST(Timestamp, CalendarAndForm) {
    // The years 2024, 2000 and 0000 are leap years: 2000 and 0000 divide by 400, which outweighs
    // the rule for centuries.
    for (const char* ok : {"2024-02-29T12:00:00.000Z", "2000-02-29T00:00:00.000Z",
                           "0000-02-29T00:00:00.000Z", "9999-12-31T23:59:59.999Z"}) {
        EXPECT_TRUE(encoding::is_valid_timestamp(ok)) << ok;
    }
    // 1900 divides by 100 but not by 400, so it has no 29 February. The remaining texts take one
    // field out of its range, or change the length, a separator or the case of a letter.
    for (const char* refused :
         {"2023-02-29T12:00:00.000Z", "1900-02-29T00:00:00.000Z", "2024-04-31T00:00:00.000Z",
          "2024-01-01T24:00:00.000Z", "2024-12-31T23:59:60.000Z", "2024-00-10T00:00:00.000Z",
          "2024-01-00T00:00:00.000Z", "2024-13-01T00:00:00.000Z", "2024-01-01T00:60:00.000Z",
          "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000+00:00", "2024-01-01t00:00:00.000Z",
          "2024-01-01T00:00:00.000z", "2024-01-01T00:00:00.0000Z", "2024-01-01 00:00:00.000Z",
          "+024-01-01T00:00:00.000Z", ""}) {
        EXPECT_FALSE(encoding::is_valid_timestamp(refused)) << refused;
    }
}

TEST(Slug, Rules) {
    // 64 characters is the longest slug allowed; the refused list starts with 65.
    for (const std::string& ok :
         std::vector<std::string>{"a", "a-1", "star-fox-2", std::string(64, 'x')}) {
        EXPECT_TRUE(encoding::is_valid_slug(ok)) << ok;
    }
    for (const std::string& refused :
         {std::string(65, 'x'), std::string(), std::string("-a"), std::string("a-"),
          std::string("a--b"), std::string("A"), std::string("a_b"), std::string("-")}) {
        EXPECT_FALSE(encoding::is_valid_slug(refused)) << refused;
    }
}

TEST(Uuid, Rules) {
    EXPECT_TRUE(encoding::is_valid_uuid("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(encoding::is_valid_uuid("abcdef01-2345-6789-abcd-ef0123456789"));
    // "0000000-00000-…" has the right total length with a hyphen one place off, so it shows that
    // each group is measured. Others have no hyphens, six groups or a last group that is short.
    for (const char* refused :
         {"ABCDEF01-2345-6789-abcd-ef0123456789", "00000000000000000000000000000000",
          "{00000000-0000-0000-0000-000000000000}", "00000000-0000-0000-0000-0000-00000000",
          "00000000-0000-0000-0000-00000000000", "0000000-00000-0000-0000-000000000000",
          "00000000-0000-0000-0000-00000000000g", ""}) {
        EXPECT_FALSE(encoding::is_valid_uuid(refused)) << refused;
    }
}

TEST(Semver, Grammar) {
    // Leading zeros are allowed in pre-release and build identifiers, though not in the three core
    // numbers. The 30-digit major number fits no built-in integer and passes because numbers stay
    // text.
    for (const char* ok : {"0.0.0", "1.2.3-alpha.1+build.5", "1.0.0-01", "1.2.3+001",
                           "123456789012345678901234567890.0.0", "1.0.0-x-y-z.--"}) {
        EXPECT_TRUE(encoding::is_valid_semver(ok)) << ok;
    }
    // The last text is 6 + 59 = 65 characters long, one over the limit. "1.2.3+a+b" fails because
    // a second '+' is no identifier character.
    for (const std::string& refused :
         {std::string("01.2.3"), std::string("1.2"), std::string("1.2.3.4"), std::string("1.2.3-"),
          std::string("1.2.3-a..b"), std::string("1.2.3+"), std::string("1.2.3+a+b"),
          std::string("v1.2.3"), std::string(" 1.2.3"), std::string("1.2.3-a_b"),
          std::string("1..3"), "1.2.3-" + std::string(59, 'a')}) {
        EXPECT_FALSE(encoding::is_valid_semver(refused)) << refused;
    }
    const auto parsed = encoding::parse_semver("10.20.30-rc.1+sha.5");
    ASSERT_TRUE(parsed);
    // The build part "sha.5" was valid but leaves no trace in the result.
    EXPECT_EQ(*parsed,
              (encoding::ParsedVersion{"10", "20", "30", std::vector<std::string>{"rc", "1"}}));
    // A build part alone must not make the version a pre-release.
    EXPECT_FALSE(encoding::parse_semver("1.2.3+b")->pre);
}

TEST(Semver, Precedence) {
    // Neighbours differ by one rule each: "beta.2" before "beta.11" and "9.0.0" before "10.0.0"
    // fail if numbers are compared as text.
    const std::vector<const char*> ascending{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                             "1.0.0-rc.1",  "1.0.0",         "9.0.0",
                                             "10.0.0",      "10.0.1",        "10.1.0"};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        // Compares each pair in both directions and each version with itself, so the order must
        // also be symmetric.
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(encoding::compare_versions(ascending[i], ascending[j]), expected)
                << ascending[i] << " vs " << ascending[j];
        }
    }
    // Leading zeros and build parts don't affect the order, so texts that differ can still compare
    // as 0.
    EXPECT_EQ(encoding::compare_versions("1.0.0-01", "1.0.0-1"), 0);
    EXPECT_EQ(encoding::compare_versions("1.0.0-000", "1.0.0-0"), 0);
    EXPECT_EQ(encoding::compare_versions("1.0.0+x", "1.0.0"), 0);
    EXPECT_EQ(encoding::compare_versions("1.0.0+a", "1.0.0+b"), 0);
    EXPECT_EQ(encoding::compare_versions("1.0.0", "1.0"), -2);
    EXPECT_EQ(encoding::compare_versions("x", "1.0.0"), -2);
}

TEST(SafeInteger, FromValues) {
    EXPECT_EQ(encoding::safe_integer(json::Value(0)), 0u);
    EXPECT_EQ(encoding::safe_integer(json::Value(9007199254740991ULL)), 9007199254740991ULL);
    // Floating-point values are accepted when they are whole and in range.
    EXPECT_EQ(encoding::safe_integer(json::Value(2.0)), 2u);
    EXPECT_EQ(encoding::safe_integer(json::Value(1e3)), 1000u);
    const auto message = [](const json::Value& v) {
        return encoding::safe_integer(v).error().reason();
    };
    // This is 2^53, one above the largest accepted value.
    EXPECT_EQ(message(json::Value(9007199254740992ULL)), "number above 2^53 - 1");
    EXPECT_EQ(message(json::Value(-1)), "negative number");
    // Values held as doubles share one message, even where -1.5 is also negative and 1e16 is also
    // too large.
    for (const double d : {1.5, -1.5, 1e16, -0.5}) {
        EXPECT_EQ(message(json::Value(d)), "not a whole number from 0 to 2^53 - 1") << d;
    }
    EXPECT_EQ(message(json::Value("5")),
              "invalid type: string \"5\", expected a whole number from 0 to 2^53 - 1");
}

TEST(SafeInteger, FromTextWithPositions) {
    // Returns either the number as text or the error message, so that one comparison covers both
    // outcomes.
    const auto read = [](std::string_view text) {
        auto n = json::read<encoding::SafeInteger>(text);
        return n ? std::to_string(n->value) : n.error().message();
    };
    EXPECT_EQ(read("5"), "5");
    EXPECT_EQ(read("5.0"), "5");
    EXPECT_EQ(read("1e3"), "1000");
    // The column is that of the value's last character: the number has 16 digits, "-1" ends in
    // column 2 and "1.5" in column 3.
    EXPECT_EQ(read("9007199254740992"), "number above 2^53 - 1 at line 1 column 16");
    EXPECT_EQ(read("-1"), "negative number at line 1 column 2");
    EXPECT_EQ(read("1.5"), "not a whole number from 0 to 2^53 - 1 at line 1 column 3");
    EXPECT_EQ(read("\"5\""),
              "invalid type: string \"5\", expected a whole number from 0 to 2^53 - 1 at line 1 "
              "column 3");
}

}  // namespace
