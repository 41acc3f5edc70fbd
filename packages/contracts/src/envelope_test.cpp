/*
 * Tests the envelope from its JSON forms to the opened document, with envelopes signed on the spot
 * by the fixtures. Most cases take a good envelope, change one thing, and compare the error's code
 * and text, which also pins the order in which the checks run. The helpers at the top differ in
 * when they make the change: a payload given to with_payload is signed as it stands, while
 * with_member alters the envelope after signing. Later tests cover the signed bytes, the record's
 * codec, public key parsing and the key tables.
 */
#include "contracts/envelope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <variant>

#include "contracts/fixtures.h"
#include "contracts/trust.h"
#include "json/codec.h"
#include "json/writer.h"
#include "tovrin/build_config.h"

namespace {

using contracts::Envelope;
using contracts::EnvelopePurpose;
using contracts::testing::parse_or_fail;
using contracts::testing::signed_envelope;

// The first argument picks the signing key, while the kid and the purpose text are just written
// into the envelope. Here all three agree, so only the payload can make the opening fail.
Envelope good_manifest_envelope(std::string_view payload) {
    return signed_envelope(EnvelopePurpose::BuildManifest, "build-2026-1", "build-manifest",
                           payload);
}

// What open_build_manifest answers for a value: "ok", or the code and the text.
std::string open_manifest(const json::Value& value) {
    const auto keys = trust::builtin_trusted_keys(EnvelopePurpose::BuildManifest);
    const auto opened = contracts::open_build_manifest(keys, value);
    if (opened) {
        return "ok";
    }
    // Only envelope errors show their code. A failure of the manifest itself starts with
    // "document", which tells a test that the envelope had passed.
    const auto* envelope_error = opened.error().get_if<contracts::DocumentError::Envelope>();
    return (envelope_error ? envelope_error->error.code() : "document") + ": " +
           opened.error().message();
}

// The payload is signed as given, so even a broken one reaches the payload checks with a good
// signature.
std::string with_payload(std::string_view payload) {
    return open_manifest(good_manifest_envelope(payload).to_value());
}

// One envelope member replaced by a JSON value given as text.
std::string with_member(std::string_view key, std::string_view json_text) {
    json::Value value =
        good_manifest_envelope(contracts::testing::small_manifest_text()).to_value();
    // Also adds a member that was not there, which the "extra" case relies on. The signature is
    // not renewed.
    value.as_object().insert_or_assign(key, parse_or_fail(json_text));
    return open_manifest(value);
}

// Quotes and escapes plain text, so that it can be given to with_member, which expects JSON.
std::string json_text(std::string_view text) {
    return json::write_value(json::Value(text));
}

std::string good_sig() {
    return good_manifest_envelope(contracts::testing::small_manifest_text()).sig;
}
std::string good_payload() {
    return good_manifest_envelope(contracts::testing::small_manifest_text()).payload;
}

TEST(Envelope, GoodManifestOpens) {
    EXPECT_EQ(with_payload(contracts::testing::small_manifest_text()), "ok");
    // White space after the object is part of the signed bytes and does not disturb the parser.
    EXPECT_EQ(with_payload(contracts::testing::small_manifest_text() + " \n\n  "), "ok");
    // An integer written with a fraction of zero still counts as version 1.
    EXPECT_EQ(with_member("v", "1.0"), "ok");
}

TEST(Envelope, FieldCases) {
    const std::string sig = good_sig();
    const std::string payload = good_payload();
    const auto check = [](std::string_view key, std::string_view value, std::string_view expected) {
        EXPECT_EQ(with_member(key, value), expected) << key << " = " << value;
    };

    // Whole numbers in range pass the shape check and fail only at the version check, so the
    // message can name them.
    check("v", "2", "unsupported-version: envelope version 2 is not supported");
    check("v", "0", "unsupported-version: envelope version 0 is not supported");
    // This is 2^53 - 1, the largest integer the shape accepts. One more, tested below, is already
    // malformed.
    check("v", "9007199254740991",
          "unsupported-version: envelope version 9007199254740991 is not supported");
    check("v", "\"1\"", "envelope-malformed: envelope is malformed");
    check("v", "1.5", "envelope-malformed: envelope is malformed");
    check("v", "-1", "envelope-malformed: envelope is malformed");
    check("v", "9007199254740992", "envelope-malformed: envelope is malformed");
    check("extra", "null", "envelope-malformed: envelope is malformed");
    check("kid", "null", "envelope-malformed: envelope is malformed");
    check("kid", "\"build-2027-1\"", "unknown-kid: no trusted key build-2027-1");
    // Key names are compared with their case.
    check("kid", "\"Build-2026-1\"", "unknown-kid: no trusted key Build-2026-1");
    check("purpose", "\"launcher-update\"",
          "wrong-purpose: expected purpose build-manifest, got launcher-update");
    // The trailing space matters: the purpose is not trimmed before it is compared.
    check("purpose", "\"build-manifest \"",
          "wrong-purpose: expected purpose build-manifest, got build-manifest ");
    // Base64url is taken without padding, so a "=" at the end is refused.
    check("payload", json_text(payload + "="), "envelope-malformed: envelope is malformed");
    // "+" and "/" belong to the standard base64 alphabet, not to the URL one. Replacing the first
    // character keeps the length, so the alphabet is the only thing wrong.
    check("payload", json_text("+" + payload.substr(1)),
          "envelope-malformed: envelope is malformed");
    check("payload", json_text("/" + payload.substr(1)),
          "envelope-malformed: envelope is malformed");
    check("sig", json_text(sig + "=="), "envelope-malformed: envelope is malformed");
    // 64 bytes take 86 characters, or 516 bits, which leaves 4 unused bits in the last one. With
    // those at zero it can only be A, Q, g or w; "B" sets one of them and is refused as an
    // encoding fault.
    check("sig", json_text(sig.substr(0, sig.size() - 1) + "B"),
          "envelope-malformed: envelope is malformed");
    // This text and the next two decode without error, to 63, 66 and 0 bytes. The encoding is fine
    // and the length is wrong, so the answer is bad-signature and not envelope-malformed.
    check("sig", json_text(sig.substr(0, 84)), "bad-signature: signature does not verify");
    check("sig", json_text(sig + "AA"), "bad-signature: signature does not verify");
    check("sig", json_text(""), "bad-signature: signature does not verify");
    // The first character replaced by another one (the key, and so the signature, differs
    // from build to build).
    check("sig", json_text((sig[0] == 'A' ? "B" : "A") + sig.substr(1)),
          "bad-signature: signature does not verify");
}

TEST(Envelope, MissingMembersAndOtherForms) {
    json::Value value =
        good_manifest_envelope(contracts::testing::small_manifest_text()).to_value();
    for (const char* key : {"v", "kid", "purpose", "payload", "sig"}) {
        json::Value without = value;
        // A fresh copy each round, so that only one member is missing at a time.
        without.as_object().erase(key);
        EXPECT_EQ(open_manifest(without), "envelope-malformed: envelope is malformed") << key;
    }
    const Envelope e = good_manifest_envelope(contracts::testing::small_manifest_text());
    json::Array array;
    // The members in their declared order. The record's codec reads such an array, as ReadFromText
    // shows, but opening a value accepts the object form only.
    for (const json::Value& item : {json::Value(1), json::Value(e.kid), json::Value(e.purpose),
                                    json::Value(e.payload), json::Value(e.sig)}) {
        array.push_back(item);
    }
    EXPECT_EQ(open_manifest(json::Value(std::move(array))),
              "envelope-malformed: envelope is malformed");
    EXPECT_EQ(open_manifest(json::Value("envelope")), "envelope-malformed: envelope is malformed");
    EXPECT_EQ(open_manifest(json::Value()), "envelope-malformed: envelope is malformed");
}

TEST(Envelope, SignatureCoversEveryByte) {
    const std::string text = contracts::testing::small_manifest_text();
    const Envelope good = good_manifest_envelope(text);
    // A payload byte changed after signing.
    std::string changed = text;
    // Changes one digit inside a string. The payload stays valid JSON, so nothing but the
    // signature can give the change away.
    changed[changed.find("1.0.0")] = '2';
    Envelope forged = good;
    forged.payload = encoding::encode_base64url(encoding::as_bytes(changed));
    EXPECT_EQ(open_manifest(forged.to_value()), "bad-signature: signature does not verify");
    // Each half of the signature changed.
    for (const std::size_t at : {std::size_t{0}, std::size_t{40}}) {
        // Flipping a bit in the decoded bytes and encoding them again keeps the text well formed
        // and 64 bytes long, so the refusal comes from the verification and not from an earlier
        // check.
        auto sig = *encoding::decode_base64url(good.sig);
        sig[at] ^= 0x01;
        forged = good;
        forged.sig = encoding::encode_base64url(sig);
        EXPECT_EQ(open_manifest(forged.to_value()), "bad-signature: signature does not verify")
            << at;
    }
    // S + L is the same scalar modulo L; only the range check refuses it.
    auto sig = *encoding::decode_base64url(good.sig);
    // Lowest byte first, as in the scalar S, which fills bytes 32 to 63 of the signature.
    constexpr std::array<std::uint8_t, 32> order{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                 0,    0,    0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // Adds byte by byte from the low end: 0xff + 0xed gives 0x1ec, so 0xec is stored and 1 is
    // carried to the next byte.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L, so the sum is below 2L and fits in 32 bytes. A carry here would mean that the
    // forged scalar had been cut off and the case tested something else.
    ASSERT_EQ(carry, 0u);
    forged = good;
    forged.sig = encoding::encode_base64url(sig);
    EXPECT_EQ(open_manifest(forged.to_value()), "bad-signature: signature does not verify");
}

TEST(Envelope, KeysOfOtherPurposesAreUnknown) {
    const std::string text = contracts::testing::small_manifest_text();
    // The signature is genuine and the purpose text is the expected one. The table for manifests
    // does not hold this key, so the lookup fails before any signature is checked.
    const Envelope by_update_key =
        signed_envelope(EnvelopePurpose::LauncherUpdate, "update-2026-1", "build-manifest", text);
    EXPECT_EQ(open_manifest(by_update_key.to_value()), "unknown-kid: no trusted key update-2026-1");
    // The right kid with the wrong key's signature.
    const Envelope wrong_key =
        signed_envelope(EnvelopePurpose::LauncherUpdate, "build-2026-1", "build-manifest", text);
    EXPECT_EQ(open_manifest(wrong_key.to_value()), "bad-signature: signature does not verify");
}

// Each payload here is signed properly, so the answers come from the steps after the signature.
TEST(Envelope, PayloadMustBeOneJsonObject) {
    const std::string bad = "bad-payload: payload is not a UTF-8 JSON object";
    EXPECT_EQ(with_payload("[1, 2]"), bad);
    EXPECT_EQ(with_payload("\"text\""), bad);
    // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue it.
    EXPECT_EQ(with_payload("{\"a\": \"\xC3\x28\"}"), bad);
    EXPECT_EQ(with_payload("{} {}"), bad);
    EXPECT_EQ(with_payload("{} x"), bad);
    // With no payload the signed message is the prefix alone. That verifies, and then the empty
    // text fails to parse.
    EXPECT_EQ(with_payload(""), bad);
    // A byte order mark ahead of the object is not skipped.
    EXPECT_EQ(with_payload("\xEF\xBB\xBF{}"), bad);
    EXPECT_EQ(with_payload(std::string(200, '[') + std::string(200, ']')), bad);
    // The brackets balance and the outermost value is an object, so it is the depth that the
    // parser refuses. The case above would fail as an array in any event.
    EXPECT_EQ(with_payload("{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}"), bad);
    // A verified object that breaks the manifest's contract.
    std::string text = contracts::testing::small_manifest_text();
    // Upper-case hex digits: the digest keeps its length and value but breaks the manifest's rule,
    // so the prefix changes to "document".
    text.replace(text.find(std::string(64, 'a')), 64, std::string(64, 'A'));
    EXPECT_EQ(with_payload(text), "document: invalid-sha256 at files[0].sha256");
    // The fault is in the root, whose path is empty, so the message ends right after "at ".
    EXPECT_EQ(with_payload("{}"), "document: invalid-shape at ");
}

// open_build_manifest against the steps it stands for: envelope_from_value, then
// parse_build_manifest on the payload value. Also the record overload, which must answer as
// the value of the same envelope does.
TEST(Envelope, OpeningAnswersAsTheValuePath) {
    const auto keys = trust::builtin_trusted_keys(EnvelopePurpose::BuildManifest);
    using Answer = std::variant<manifest::BuildManifest, std::string>;
    // Reduces either result to the manifest or the message, so that whole answers can be compared
    // with ==. The manifest is moved out of the result passed in.
    const auto answer = [](auto&& opened) {
        return opened ? Answer(std::move(*opened)) : Answer(opened.error().message());
    };
    // The reference answer: it always goes through a JSON value, never through the direct reading
    // of the text.
    const auto by_steps = [&](const json::Value& envelope) -> Answer {
        const auto payload =
            contracts::envelope_from_value(keys, EnvelopePurpose::BuildManifest, envelope);
        if (!payload) {
            return payload.error().message();
        }
        return answer(manifest::parse_build_manifest(*payload));
    };
    const std::string small = contracts::testing::small_manifest_text();
    std::string repeated = small;
    // Puts a second `version` ahead of the first one. Both paths have to settle the duplicate in
    // the same way.
    repeated.replace(repeated.find("\"version\""), 0, R"("version": "0.1", )");
    std::string one_key_platform = small;
    // The 11 characters replaced are the name with its quotes; an object with that name as its
    // only key takes their place.
    one_key_platform.replace(one_key_platform.find(R"("linux-x64")"), 11, R"({"linux-x64": null})");
    // More than 2 MiB, so that the message is mapped on its own.
    const std::string padded = "{" + std::string(3 << 20, ' ') + small.substr(1);
    // The list mixes payloads that open with ones that fail at different stages: an array, text
    // after the object, and an object without members.
    for (const std::string& payload : {small, repeated, one_key_platform, padded, "[" + small + "]",
                                       small + "x", std::string("{}")}) {
        const Envelope envelope = good_manifest_envelope(payload);
        const Answer expected = by_steps(envelope.to_value());
        EXPECT_TRUE(answer(contracts::open_build_manifest(keys, envelope.to_value())) == expected)
            << payload.substr(0, 80);
        EXPECT_TRUE(answer(contracts::open_build_manifest(keys, envelope)) == expected)
            << payload.substr(0, 80);
    }
    // The loop would also pass if both paths failed alike, so this makes sure that the padded
    // document really opens.
    EXPECT_TRUE(std::holds_alternative<manifest::BuildManifest>(
        by_steps(good_manifest_envelope(padded).to_value())));
    // The later of the two duplicates wins, and the inserted "0.1" is dropped.
    EXPECT_EQ(
        std::get<manifest::BuildManifest>(by_steps(good_manifest_envelope(repeated).to_value()))
            .version,
        "1.0.0");

    // Envelope faults through the record overload.
    Envelope e = good_manifest_envelope(small);
    // Set directly, the member can hold a number that reading from JSON refuses. The overload has
    // to answer as it would for the object form.
    e.v = encoding::SafeInteger{encoding::max_safe_integer + 1};
    EXPECT_EQ(std::get<std::string>(answer(contracts::open_build_manifest(keys, e))),
              "envelope is malformed");
    e.v = encoding::SafeInteger{2};
    EXPECT_EQ(std::get<std::string>(answer(contracts::open_build_manifest(keys, e))),
              "envelope version 2 is not supported");
    e = good_manifest_envelope(small);
    // The fault depends on the key. A final "A" becomes "B", which sets an unused bit and is
    // malformed; Q, g or w becomes "A", which decodes to other bytes and fails the verification.
    // Hence the comparison with by_steps instead of a fixed text.
    e.sig.back() = e.sig.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(answer(contracts::open_build_manifest(keys, e)), by_steps(e.to_value()));
}

TEST(Envelope, LauncherUpdates) {
    const std::string update =
        R"({"format": "tovrin-launcher-update/1", "version": "2.0.0",
        "platform": "linux", "arch": "x64", "channel": "beta", "url": "ftp://x",
        "sha256": ")" +
        contracts::testing::digest('d') +
        R"(", "size": 10, "notes": "n", "pubDate": "2026-03-01T10:00:00.000Z"})";
    const auto keys = trust::builtin_trusted_keys(EnvelopePurpose::LauncherUpdate);
    const auto open = [&](const Envelope& e) {
        const auto opened = contracts::open_launcher_update(keys, e.to_value());
        return opened ? std::string("ok") : opened.error().message();
    };
    // The envelope passes, and the update's own rules then refuse the ftp address.
    EXPECT_EQ(open(signed_envelope(EnvelopePurpose::LauncherUpdate, "update-2026-1",
                                   "launcher-update", update)),
              "invalid-url at url");
    std::string fixed = update;
    fixed.replace(fixed.find("ftp://x"), 7, "https://x/y");
    EXPECT_EQ(open(signed_envelope(EnvelopePurpose::LauncherUpdate, "update-2026-1",
                                   "launcher-update", fixed)),
              "ok");
    // Here the purpose text is right but the key is one for manifests, which the table for updates
    // does not hold.
    EXPECT_EQ(open(signed_envelope(EnvelopePurpose::BuildManifest, "build-2026-1",
                                   "launcher-update", fixed)),
              "no trusted key build-2026-1");
    // The reverse: a known key and a genuine signature, but over the other purpose. The purpose is
    // compared before the signature is checked, so the answer names both texts.
    EXPECT_EQ(open(signed_envelope(EnvelopePurpose::LauncherUpdate, "update-2026-1",
                                   "build-manifest", fixed)),
              "expected purpose launcher-update, got build-manifest");
}

TEST(Envelope, SigningMessage) {
    const auto message =
        contracts::envelope_signing_message("build-manifest", encoding::as_bytes("{}"));
    // Pins the exact bytes that signers have to produce.
    EXPECT_EQ(std::string(message.begin(), message.end()),
              "tovrin-envelope/v1\nbuild-manifest\n{}");
    // 18 visible characters and the newline that ends the domain.
    EXPECT_EQ(contracts::envelope_domain.size(), 19u);
}

// Reading the record checks its form only. Versions, keys and signatures are left to the opening
// functions, so "k" and an empty signature are fine here.
TEST(Envelope, ReadFromText) {
    const auto read = [](std::string_view text) {
        auto e = json::read<Envelope>(text);
        return e ? "ok " + std::to_string(e->v) + " " + e->kid : e.error().message();
    };
    EXPECT_EQ(read(R"({"v": 1, "kid": "k", "purpose": "p", "payload": "", "sig": ""})"), "ok 1 k");
    // Members may come in any order, and 2.0 is read as the integer 2. The unsupported version is
    // no concern of the codec.
    EXPECT_EQ(read(R"({"sig": "", "payload": "", "purpose": "p", "kid": "k", "v": 2.0})"),
              "ok 2 k");
    EXPECT_EQ(read(R"([1, "k", "p", "", ""])"), "ok 1 k");
    // Column 24 is the closing quote of "x": the error is raised as soon as the key has been read,
    // before its value and before the missing members are noticed.
    EXPECT_EQ(
        read(R"({"v": 1, "kid": "k", "x": 1})"),
        "unknown field `x`, expected one of `v`, `kid`, `purpose`, `payload`, `sig` at line 1 "
        "column 24");
    // The texts are cut by length in this and some later cases, which leaves the position or the
    // end of the message out of the comparison.
    EXPECT_EQ(read(R"({"v": 1, "v": 1})").substr(0, 22), "duplicate field `v` at");
    EXPECT_EQ(read(R"({"v": 1, "kid": "k", "purpose": "p", "payload": ""})").substr(0, 23),
              "missing field `sig` at ");
    EXPECT_EQ(read(R"([1, "k", "p", ""])").substr(0, 54),
              "invalid length 4, expected struct Envelope with 5 elem");
    EXPECT_FALSE(json::read<Envelope>(R"([1, "k", "p", "", "", ""])"));
    EXPECT_EQ(read(R"("x")"),
              "invalid type: string \"x\", expected struct Envelope at line 1 column 3");
    // Column 8 is the last character of -1.
    EXPECT_EQ(read(R"({"v": -1, "kid": "k", "purpose": "p", "payload": "", "sig": ""})"),
              "negative number at line 1 column 8");
    EXPECT_EQ(read(R"({"v": 1, "kid": 5, "purpose": "p", "payload": "", "sig": ""})").substr(0, 35),
              "invalid type: integer `5`, expected");
}

// The same codec over a parsed value. There is no text to point into, so these messages carry no
// line or column.
TEST(Envelope, ReadFromValue) {
    const auto read = [](std::string_view text) {
        auto e = json::from_value<Envelope>(parse_or_fail(text));
        return e ? std::string("ok") : e.error().message();
    };
    EXPECT_EQ(read(R"([1, "k", "p", "", ""])"), "ok");
    EXPECT_EQ(read(R"({"v": 1, "kid": "k", "x": 1, "purpose": "p", "payload": "", "sig": ""})"),
              "unknown field `x`, expected one of `v`, `kid`, `purpose`, `payload`, `sig`");
    // Four members are missing, and the first in declared order is the one named.
    EXPECT_EQ(read(R"({"v": 1})"), "missing field `kid`");
    EXPECT_EQ(read(R"([1, "k"])"), "invalid length 2, expected struct Envelope with 5 elements");
    EXPECT_EQ(read(R"([1, "k", "p", "", "", ""])"),
              "invalid length 6, expected fewer elements in array");
    // The number is refused as the first element is read, before the array turns out to be too
    // short.
    EXPECT_EQ(read("[9007199254740992]"), "number above 2^53 - 1");
}

TEST(Envelope, WrittenForms) {
    const Envelope e{{1}, "build-2026-1", "build-manifest", "e30", "c2ln"};
    EXPECT_EQ(
        json::write(e),
        R"({"v":1,"kid":"build-2026-1","purpose":"build-manifest","payload":"e30","sig":"c2ln"})");
    // Through a value the members come out sorted by name, while the direct writing above keeps
    // the declared order. Compare the two forms as values, not as text.
    EXPECT_EQ(
        json::write_value(e.to_value()),
        R"({"kid":"build-2026-1","payload":"e30","purpose":"build-manifest","sig":"c2ln","v":1})");
    std::string out;
    json::Writer writer(out, json::Style::compact);
    // serialize_entry adds only the key and its value, so the object is opened and closed around
    // it.
    writer.begin_object();
    e.serialize_entry(writer);
    writer.end_object();
    EXPECT_EQ(
        out,
        R"({"envelope":{"v":1,"kid":"build-2026-1","purpose":"build-manifest","payload":"e30","sig":"c2ln"}})");
    EXPECT_EQ(json::read<Envelope>(json::write(e)), e);
}

TEST(PublicKey, Parsing) {
    const std::string dev_key = tovrin::build_config::build_manifest_key;
    EXPECT_TRUE(contracts::parse_public_key(dev_key));
    // 43 characters are left, without the "=" at the end, and the canonical decoding requires the
    // padding.
    EXPECT_FALSE(contracts::parse_public_key(dev_key.substr(0, 43)));
    // The first byte is the lowest: "BA" starts with the byte 4 and the rest is zero.
    EXPECT_TRUE(
        contracts::parse_public_key("BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));  // y = 4
    EXPECT_TRUE(
        contracts::parse_public_key("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));  // identity
    // The first three decode to 32 bytes and fail at the curve check. The others are stopped
    // earlier, by the decoding or by the length.
    for (const char* refused :
         {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",  // y = 2: no square root
          "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=",  // x = 0 with the sign bit
          "7f///////////////////////////////////////38=",  // y = p
          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",  // 31 bytes
          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 33 bytes
          "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=",  // unused bits set
          ""}) {
        EXPECT_FALSE(contracts::parse_public_key(refused)) << refused;
    }
}

TEST(Trust, KeyTables) {
    using contracts::EnvelopePurpose;
    const auto manifest_keys = trust::builtin_trusted_keys(EnvelopePurpose::BuildManifest);
    ASSERT_EQ(manifest_keys.size(), 1u);
    EXPECT_EQ(manifest_keys.begin()->first, "build-2026-1");
    // The built-in key is the one from the build configuration, so the expected value is parsed
    // from there and not written out.
    EXPECT_EQ(manifest_keys.begin()->second,
              *contracts::parse_public_key(tovrin::build_config::build_manifest_key));
    const auto update_keys = trust::builtin_trusted_keys(EnvelopePurpose::LauncherUpdate);
    ASSERT_EQ(update_keys.size(), 1u);
    EXPECT_EQ(update_keys.begin()->first, "update-2026-1");

    const std::string k1 = "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string k2 = tovrin::build_config::build_manifest_key;
    // One row for each case: a name used twice, a key that is not a curve point, a key with two
    // purposes, and a key for the other purpose only.
    const std::vector<trust::TrustedKeyEntry> table{
        {"a", k1, {EnvelopePurpose::BuildManifest}},
        {"bad", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", {EnvelopePurpose::BuildManifest}},
        {"both", k1, {EnvelopePurpose::LauncherUpdate, EnvelopePurpose::BuildManifest}},
        {"u", k1, {EnvelopePurpose::LauncherUpdate}},
        {"a", k2, {EnvelopePurpose::BuildManifest}},
    };
    const auto keys = trust::keys_for_purpose(table, EnvelopePurpose::BuildManifest);
    // "a" and "both" remain. "bad" is left out without failing the whole table, and "u" does not
    // serve this purpose.
    ASSERT_EQ(keys.size(), 2u);
    // For a repeated name the later row wins.
    EXPECT_EQ(keys.at("a"), *contracts::parse_public_key(k2));
    EXPECT_TRUE(keys.contains("both"));
}

}  // namespace
