// Identity-provider documents: defaulted fields and what they do to the array form, and the
// lenient desktop sign-in settings.
#include "wire/identity.h"

#include <gtest/gtest.h>

#include "json/golden.h"

namespace api {
namespace {

using json::testing::Case;
using json::testing::text;

// Defaults decide how short an array may be. A key set and a key default all their members, so []
// and ["OKP","k"] are read. Discovery requires its first four, so three strings fail and four
// pass. A token answer needs only the access token, so ["a"] is enough and [] is not.
TEST(IdentityDocuments, GoldenCases) {
    // A default covers absence and not null: a missing kty becomes an empty text, but a null one
    // is an error, since the member is a plain string. The optional members take null as none,
    // while an empty method list stays a list. The lifetime is a signed 64-bit integer:
    // 9223372036854775807 is read, one more is refused, and 2.0 is refused although it is whole.
    static constexpr Case cases[] = {
        {"key set: no keys is an empty set", text<Jwks>, "{}", R"({"keys":[]})"},
        {"key set: null keys", text<Jwks>, R"({"keys":null})",
         "error: invalid type: null, expected a sequence at line 1 column 12"},
        {"key set: null key", text<Jwks>, R"({"keys":[null]})",
         "error: invalid type: null, expected struct Jwk at line 1 column 13"},
        {"key set: wrong kind", text<Jwks>, "5",
         "error: invalid type: integer `5`, expected struct Jwks at line 1 column 1"},
        {"key set: empty array", text<Jwks>, "[]", R"({"keys":[]})"},
        {"key: defaults, further members skipped", text<Jwk>,
         R"({"kid":"k1","x5c":["MII"],"n":"AQAB"})",
         R"({"kty":"","kid":"k1","alg":null,"use":null,"crv":null,"n":"AQAB","e":null,"x":null,"y":null})"},
        {"key: null key type", text<Jwk>, R"({"kty":null})",
         "error: invalid type: null, expected a string at line 1 column 11"},
        {"key: short array takes defaults", text<Jwk>, R"(["OKP","k"])",
         R"({"kty":"OKP","kid":"k","alg":null,"use":null,"crv":null,"n":null,"e":null,"x":null,"y":null})"},
        {"key: repeated after null", text<Jwk>, R"({"kid":null,"kid":"k"})",
         "error: duplicate field `kid` at line 1 column 17"},
        {"discovery: first missing in declaration order", text<Discovery>,
         R"({"issuer":"i","authorization_endpoint":"a"})",
         "error: missing field `token_endpoint` at line 1 column 43"},
        {"discovery: empty method list is a list", text<Discovery>,
         R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","code_challenge_methods_supported":[]})",
         R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","revocation_endpoint":null,"code_challenge_methods_supported":[]})"},
        {"discovery: null method list is none", text<Discovery>,
         R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","code_challenge_methods_supported":null})",
         R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","revocation_endpoint":null,"code_challenge_methods_supported":null})"},
        {"discovery: three strings", text<Discovery>, R"(["i","a","t"])",
         "error: invalid length 3, expected struct Discovery with 6 elements at line 1 column 13"},
        {"discovery: four strings", text<Discovery>, R"(["i","a","t","j"])",
         R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","revocation_endpoint":null,"code_challenge_methods_supported":null})"},
        {"discovery: seven elements", text<Discovery>, R"(["i","a","t","j",null,null,null])",
         "error: trailing characters at line 1 column 28"},
        {"token: missing access token despite error", text<TokenResponse>,
         R"({"error":"invalid_grant"})", "error: missing field `access_token` at line 1 column 25"},
        {"token: only the access token", text<TokenResponse>, R"({"access_token":"a"})",
         R"({"access_token":"a","expires_in":null,"refresh_token":null,"id_token":null})"},
        {"token: negative lifetime", text<TokenResponse>,
         R"({"access_token":"a","expires_in":-9223372036854775808})",
         R"({"access_token":"a","expires_in":-9223372036854775808,"refresh_token":null,"id_token":null})"},
        {"token: largest lifetime", text<TokenResponse>,
         R"({"access_token":"a","expires_in":9223372036854775807})",
         R"({"access_token":"a","expires_in":9223372036854775807,"refresh_token":null,"id_token":null})"},
        {"token: lifetime beyond i64", text<TokenResponse>,
         R"({"access_token":"a","expires_in":9223372036854775808})",
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        {"token: fractional lifetime", text<TokenResponse>,
         R"({"access_token":"a","expires_in":1.5})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 column 36"},
        {"token: whole lifetime with a point", text<TokenResponse>,
         R"({"access_token":"a","expires_in":2.0})",
         "error: invalid type: floating point `2.0`, expected i64 at line 1 column 36"},
        {"token: lifetime in a string", text<TokenResponse>,
         R"({"access_token":"a","expires_in":"60"})",
         "error: invalid type: string \"60\", expected i64 at line 1 column 37"},
        {"token: lifetime as a boolean", text<TokenResponse>,
         R"({"access_token":"a","expires_in":true})",
         "error: invalid type: boolean `true`, expected i64 at line 1 column 37"},
        {"token: empty array", text<TokenResponse>, "[]",
         "error: invalid length 0, expected struct TokenResponse with 4 elements at line 1 column "
         "2"},
        {"token: one element", text<TokenResponse>, R"(["a"])",
         R"({"access_token":"a","expires_in":null,"refresh_token":null,"id_token":null})"},
        {"token error: empty object", text<TokenError>, "{}",
         R"({"error":"","error_description":null})"},
        {"token error: null code", text<TokenError>, R"({"error":null})",
         "error: invalid type: null, expected a string at line 1 column 13"},
    };
    // Each row here runs the text path, so every expected error carries a line and column.
    json::testing::check(cases);
}

// A member of the wrong kind counts as absent and does not fail the reading. Bodies that are valid
// JSON but no object, such as null or an array, give the default settings for the same reason.
TEST(DesktopAuthConfig, PicksItsValuesLeniently) {
    // Hides the golden Case named above within this test, because the outcome here is a settings
    // value and not a text. The braces fill issuer, clientId and scopes in that order.
    struct Case {
        std::string_view body;
        DesktopAuthConfig expected;
    };
    // No scopes and empty scopes are different results: 7, null and {} give none, while [5,null]
    // is an array without strings and gives an empty text. Skipped elements add no space, so
    // ["openid",5,"email"] becomes openid email. An empty string does count as an element, so
    // ["","a"] becomes a space followed by a. An empty clientId is treated as none.
    const Case cases[] = {
        {R"({"issuer":"https://id/","clientId":"c","scopes":"openid email","x":1})",
         {"https://id/", "c", "openid email"}},
        {R"({"issuer":"i","scopes":["openid",5,"email"]})", {"i", std::nullopt, "openid email"}},
        {R"({"scopes":[5,null]})", {"", std::nullopt, ""}},
        {R"({"scopes":["","a"]})", {"", std::nullopt, " a"}},
        {R"({"clientId":"","scopes":7})", {}},
        {R"({"clientId":5,"scopes":null,"issuer":5})", {}},
        {R"({"scopes":{}})", {}},
        {R"(["issuer","i"])", {}},
        {R"("issuer")", {}},
        {"null", {}},
    };
    for (const Case& c : cases) {
        // Names the body in any failure below, since the rows have no labels.
        SCOPED_TRACE(c.body);
        auto config = read_desktop_auth_config(c.body);
        // Has to stop the test here, because the next line dereferences the result, which is only
        // valid when it holds settings.
        ASSERT_TRUE(config) << config.error().message();
        EXPECT_EQ(*config, c.expected);
    }
}

// The counterpart of the lenient cases: a syntax error is the one thing that gives an error
// instead of settings.
TEST(DesktopAuthConfig, RefusesOnlyTextThatIsNotJson) {
    // The issuer is complete before the fault, yet no partial settings are returned, because the
    // whole body is parsed before any member is picked.
    auto config = read_desktop_auth_config(R"({"issuer":"i",})");
    ASSERT_FALSE(config);
    // Column 15 is the closing brace after the comma, the point where another key was due.
    EXPECT_EQ(config.error().message(), "trailing comma at line 1 column 15");
    // An empty body is not JSON at all, unlike the body null, which reads as default settings.
    EXPECT_FALSE(read_desktop_auth_config(""));
}

}  // namespace
}  // namespace api
