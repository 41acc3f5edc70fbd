/*
 * Runs verify_signature on real signatures: a test signer makes a key and a token, parse_jws
 * splits the token, and the result is compared with the claims or the exact error. The failing
 * cases alter the Jws or the JWK after signing, or use a key of a refused size. They tell the two
 * refusals apart: NoMatchingKey when the filters leave no key, BadSignature when a candidate was
 * tried and none verified.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/oidc.h"
#include "auth_testing/signer.h"
#include "contracts/encoding.h"

namespace {

using namespace auth::oidc;
using auth_testing::Signer;

// The expiry is one second after the Unix epoch, long past. The tests still expect success, since
// verify_signature hands the claims back without judging them.
json::Value claims() {
    return *json::parse(R"({"iss":"https://id.example","sub":"u1","aud":"app","exp":1})");
}

// TOVRIN_SOURCE_DIR must be set to the source root for the tests that load PEM files.
std::filesystem::path testdata(std::string_view name) {
    return std::filesystem::path(std::getenv("TOVRIN_SOURCE_DIR")) / "desktop/core/auth/testdata" /
           name;
}

Jws parsed(const std::string& token) {
    auto jws = parse_jws(token);
    EXPECT_TRUE(jws);
    return std::move(*jws);
}

TEST(VerifySignature, EachAlgorithmVerifiesItsOwnKey) {
    for (const Signer& signer : {Signer::rsa(2048), Signer::ec(), Signer::ed25519()}) {
        const auto key = signer.jwk();
        auto result = verify_signature(parsed(signer.token(claims())), std::span(&key, 1));
        ASSERT_TRUE(result) << algorithm_name(signer.algorithm());
        EXPECT_EQ(*result, claims());
    }
}

TEST(VerifySignature, TamperedTokenIsBadSignature) {
    for (const Signer& signer : {Signer::rsa(2048), Signer::ec(), Signer::ed25519()}) {
        const auto key = signer.jwk();
        Jws jws = parsed(signer.token(claims()));
        // Flipping one bit keeps the length, so the ES256 signature still passes the 64-byte check
        // and is refused by the verification itself.
        jws.signature[0] ^= 1;
        EXPECT_EQ(verify_signature(jws, std::span(&key, 1)).error(),
                  IdTokenError(IdTokenError::BadSignature{}));
    }
}

TEST(VerifySignature, RsaModulusOutsideRangeNeverVerifies) {
    // Real keys of those sizes that did sign: the size alone refuses them.
    for (const Signer& signer :
         {Signer::rsa(2047), Signer::rsa_from_pem(testdata("rsa-8193.pem"))}) {
        // The error is BadSignature because the size is tested while the key is built, after it
        // has become a candidate.
        const auto key = signer.jwk();
        EXPECT_EQ(verify_signature(parsed(signer.token(claims())), std::span(&key, 1)).error(),
                  IdTokenError(IdTokenError::BadSignature{}));
    }
    // A 4096-bit key loaded the same way does verify, so the refusal above isn't caused by reading
    // keys from a file.
    const Signer big = Signer::rsa_from_pem(testdata("rsa-4096.pem"));
    const auto key = big.jwk();
    EXPECT_TRUE(verify_signature(parsed(big.token(claims())), std::span(&key, 1)));
}

TEST(VerifySignature, CandidatesByKidUseAndOrder) {
    // Both keys carry the same kid, so the kid alone can't choose between them and the search has
    // to go on after the first fails.
    const Signer first = Signer::ec("same");
    const Signer second = Signer::ec("same");
    const std::string token = second.token(claims());

    // Only the second of two candidates verifies.
    std::vector<api::Jwk> keys = {first.jwk(), second.jwk()};
    EXPECT_TRUE(verify_signature(parsed(token), keys));

    // use "enc" is never a candidate; no use at all is.
    auto enc = second.jwk();
    enc.use = "enc";
    EXPECT_EQ(verify_signature(parsed(token), std::vector{enc}).error(),
              IdTokenError(IdTokenError::NoMatchingKey{}));
    auto no_use = second.jwk();
    no_use.use.reset();
    EXPECT_TRUE(verify_signature(parsed(token), std::vector{no_use}));

    // A key without kid never matches a token with one.
    auto no_kid = second.jwk();
    no_kid.kid.reset();
    EXPECT_EQ(verify_signature(parsed(token), std::vector{no_kid}).error(),
              IdTokenError(IdTokenError::NoMatchingKey{}));

    // Another curve is no candidate; a 31-byte x is a candidate that is skipped.
    auto other_curve = second.jwk();
    other_curve.crv = "P-384";
    EXPECT_EQ(verify_signature(parsed(token), std::vector{other_curve}).error(),
              IdTokenError(IdTokenError::NoMatchingKey{}));
    // Dropping a byte leaves a valid encoding of the wrong length. The key fails in ec_key, not in
    // the filters, hence BadSignature when it stands alone.
    auto short_x = second.jwk();
    auto x = *encoding::decode_base64url(*short_x.x);
    x.pop_back();
    short_x.x = encoding::encode_base64url(x);
    EXPECT_EQ(verify_signature(parsed(token), std::vector{short_x, second.jwk()}),
              verify_signature(parsed(token), std::vector{second.jwk()}));
    EXPECT_EQ(verify_signature(parsed(token), std::vector{short_x}).error(),
              IdTokenError(IdTokenError::BadSignature{}));
}

TEST(VerifySignature, EcPointOffTheCurveIsRefused) {
    const Signer signer = Signer::ec();
    auto key = signer.jwk();
    auto y = *encoding::decode_base64url(*key.y);
    // Byte 31 is the lowest of the big-endian y. The coordinate stays 32 bytes long, so the length
    // check passes and the point itself is what gets refused.
    y[31] ^= 1;
    key.y = encoding::encode_base64url(y);
    EXPECT_EQ(verify_signature(parsed(signer.token(claims())), std::vector{key}).error(),
              IdTokenError(IdTokenError::BadSignature{}));
}

}  // namespace
