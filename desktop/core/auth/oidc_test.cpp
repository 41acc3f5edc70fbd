/*
 * Checks the sign-in helpers against tables of inputs and expected answers, without a network and
 * with a fixed time for the claim checks. Many rows take an acceptable input and spoil one part of
 * it, so a failing row points at a single rule. Refusal texts are compared in full, so a change of
 * wording in the code needs the same change here. The secrets test draws real random values and
 * can therefore check only their form and that they differ.
 */
#include "auth/oidc.h"

#include <gtest/gtest.h>

#include <set>

#include "contracts/encoding.h"
#include "json/json.h"

namespace {

using namespace auth::oidc;

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parse(std::string_view text) {
    return *json::parse(text);
}

TEST(SecureUrl, Rules) {
    struct Case {
        const char* url;
        bool allow;
        bool secure;
    } cases[] = {
        {"https://id.tovrin.example", false, true},
        {"HTTPS://ID.TOVRIN.EXAMPLE/x", false, true},
        {"http://id.tovrin.example", true, false},
        {"http://127.0.0.1:8080/", false, false},
        {"http://127.0.0.1:8080/", true, true},
        {"http://[::1]/", true, true},
        {"http://localhost/", true, true},
        {"http://localhost.evil.example/", true, false},
        {"https://user@id.tovrin.example", false, false},
        {"https://user:pw@id.tovrin.example", false, false},
        {"ftp://id.tovrin.example", true, false},
        {"not a url", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_secure_url(c.url, c.allow), c.secure) << c.url;
    }
}

TEST(SameOrigin, PortsAndHosts) {
    EXPECT_TRUE(same_origin("https://id.example:443/authorize", "https://id.example", false));
    // Path, query and fragment play no part in the comparison.
    EXPECT_TRUE(same_origin("https://id.example/a?b#c", "https://id.example/other", false));
    EXPECT_FALSE(same_origin("https://sub.id.example/a", "https://id.example", false));
    EXPECT_FALSE(same_origin("https://id.example:8443/a", "https://id.example", false));
    // Two identical origins still fail here, because plain http is not permitted.
    EXPECT_FALSE(same_origin("http://id.example/a", "http://id.example", false));
}

// The issuer ends in a slash while the test expects it without one, so even the unchanged document
// relies on the trimming. The optional parts are left empty, which check_discovery accepts.
api::Discovery good_discovery() {
    return api::Discovery{"https://id.example/",
                          "https://id.example/authorize",
                          "https://id.example/token",
                          "https://id.example/jwks",
                          std::nullopt,
                          std::nullopt};
}

TEST(DiscoveryCheck, Table) {
    // Each change is applied to a fresh good document, so rows do not affect one another.
    // ID.example in capitals is refused because issuers are compared as text, and a subdomain of
    // the issuer does not count as its own site. In the last rows "s256" in small letters is not
    // enough, while "S256" is found even after "plain".
    struct Case {
        std::function<void(api::Discovery&)> change;
        const char* expected;  // nullptr: accepted
    } cases[] = {
        {[](api::Discovery&) {}, nullptr},
        {[](api::Discovery& d) { d.issuer = "https://id.example///"; }, nullptr},
        {[](api::Discovery& d) { d.issuer = "https://ID.example"; },
         "the issuer calls itself https://ID.example instead of https://id.example"},
        {[](api::Discovery& d) { d.authorization_endpoint = "http://id.example/a"; },
         "the issuer's authorization endpoint is not an https URL"},
        {[](api::Discovery& d) { d.token_endpoint = "ftp://id.example/t"; },
         "the issuer's token endpoint is not an https URL"},
        {[](api::Discovery& d) { d.jwks_uri = "https://u@id.example/k"; },
         "the issuer's key set endpoint is not an https URL"},
        {[](api::Discovery& d) { d.revocation_endpoint = "http://id.example/r"; },
         "the issuer's revocation endpoint is not an https URL"},
        {[](api::Discovery& d) { d.authorization_endpoint = "https://login.id.example/a"; },
         "the issuer's sign-in page is not on the issuer's own site"},
        {[](api::Discovery& d) { d.code_challenge_methods_supported = std::vector<std::string>{}; },
         "the issuer does not support PKCE with S256"},
        {[](api::Discovery& d) {
             d.code_challenge_methods_supported = std::vector<std::string>{"s256", "plain"};
         },
         "the issuer does not support PKCE with S256"},
        {[](api::Discovery& d) {
             d.code_challenge_methods_supported = std::vector<std::string>{"plain", "S256"};
         },
         nullptr},
    };
    for (const auto& c : cases) {
        auto doc = good_discovery();
        c.change(doc);
        auto result = check_discovery(doc, "https://id.example", false);
        if (c.expected == nullptr) {
            // The streamed part is evaluated only when the expectation fails, so an empty result
            // is not dereferenced.
            EXPECT_FALSE(result) << *result;
        } else {
            // An unexpected acceptance shows up as "(accepted)" in the failure text rather than as
            // a read of an empty optional.
            EXPECT_EQ(result.value_or("(accepted)"), c.expected);
        }
    }
}

TEST(Pkce, SecretsAreFreshBase64Url) {
    auto a = new_secrets();
    auto b = new_secrets();
    ASSERT_TRUE(a && b);
    std::set<std::string> all;
    for (const auto* s : {&a->verifier, &a->state, &a->nonce, &b->verifier, &b->state, &b->nonce}) {
        // 32 random bytes encode to 43 characters without padding.
        EXPECT_EQ(s->size(), 43u);
        EXPECT_TRUE(encoding::decode_base64url(*s)) << *s;
        all.insert(*s);
    }
    // A value repeated within one call or between the two would leave fewer than six in the set.
    EXPECT_EQ(all.size(), 6u);
}

// The source reports failure at the first draw, so no partly filled secrets may come back.
TEST(Pkce, FailingRandomSourceGivesNothing) {
    EXPECT_FALSE(new_secrets([](std::span<std::uint8_t>) { return false; }));
}

// The verifier is hashed as text; decoding it to bytes first would give a different challenge.
TEST(Pkce, ChallengeIsRfc7636Example) {
    EXPECT_EQ(code_challenge("dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, AuthorizeUrlAppendsPairsInOrder) {
    auto doc = good_discovery();
    // The endpoint already has a query, which must stay in front of the added pairs. The verifier
    // is the one from the test above, so its known challenge can be expected here, and the space
    // between the scopes is written as a plus.
    doc.authorization_endpoint = "https://id.example/authorize?prompt=login";
    PkceSecrets secrets{"dBytkGrV7XUM-uB69V58vsaQZE0r9z_pB2iCFRQUiHi", "S", "N"};
    EXPECT_EQ(
        authorize_url(doc, secrets, "client", "http://127.0.0.1:5000/callback", "openid email"),
        "https://id.example/authorize?prompt=login&response_type=code&client_id=client"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&scope=openid+email"
        "&state=S&nonce=N&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
        "&code_challenge_method=S256");
}

// Encodes without padding, so a row that needs a badly formed part adds the wrong characters by
// hand.
std::string part(std::string_view json_text) {
    return encoding::encode_base64url(encoding::as_bytes(json_text));
}

TEST(ParseJws, Table) {
    const std::string payload = part(R"({"sub":"a"})");
    const std::string sig = part("sig");
    // The signature rows each break strict base64url in their own way: "a+b/" uses the standard
    // alphabet, "abcde" has a length no byte count produces, and "AB" carries 12 bits for one
    // byte, with the 4 spare bits being 0001 instead of zero. The last two rows fix the order of
    // checks: an unsupported algorithm is reported ahead of crit, and crit spoils a token whose
    // algorithm is fine, even when its list is empty.
    struct Case {
        std::string token;
        std::optional<IdTokenError> error;
    } cases[] = {
        {part(R"({"alg":"RS256","kid":"k"})") + "." + payload + "." + sig, std::nullopt},
        {part(R"({"alg":"RS256"})") + "." + payload, IdTokenError::Malformed{}},
        {part(R"({"alg":"RS256"})") + "." + payload + "." + sig + ".x", IdTokenError::Malformed{}},
        {part(R"({"alg":"RS256"})") + "=." + payload + "." + sig, IdTokenError::Malformed{}},
        {part(R"({"alg":"RS256"})") + "." + payload + "." + "a+b/", IdTokenError::Malformed{}},
        {part(R"({"alg":"RS256"})") + "." + payload + "." + "abcde", IdTokenError::Malformed{}},
        {part(R"({"alg":"RS256"})") + "." + payload + "." + "AB", IdTokenError::Malformed{}},
        {part(R"(["alg"])") + "." + payload + "." + sig, IdTokenError::Malformed{}},
        {part(R"({"alg":"RS256"})") + "." + part("[1]") + "." + sig, IdTokenError::Malformed{}},
        {part(R"({"alg":"none"})") + "." + payload + "." + sig,
         IdTokenError::AlgorithmNotAllowed{"none"}},
        {part(R"({"alg":"rs256"})") + "." + payload + "." + sig,
         IdTokenError::AlgorithmNotAllowed{"rs256"}},
        {part(R"({"typ":"JWT"})") + "." + payload + "." + sig,
         IdTokenError::AlgorithmNotAllowed{"missing"}},
        {part(R"({"alg":7})") + "." + payload + "." + sig,
         IdTokenError::AlgorithmNotAllowed{"missing"}},
        {part(R"({"alg":"HS256","crit":[]})") + "." + payload + "." + sig,
         IdTokenError::AlgorithmNotAllowed{"HS256"}},
        {part(R"({"alg":"ES256","crit":[]})") + "." + payload + "." + sig,
         IdTokenError::Malformed{}},
    };
    for (const auto& c : cases) {
        auto jws = parse_jws(c.token);
        if (!c.error) {
            ASSERT_TRUE(jws) << c.token;
        } else {
            // Stops the test here, because reading error() from a result that holds a value is
            // undefined.
            ASSERT_FALSE(jws) << c.token;
            EXPECT_EQ(jws.error(), *c.error) << c.token << " " << jws.error().message();
        }
    }
    // The table shows only that the first token is accepted, so its fields are checked here.
    auto jws = parse_jws(cases[0].token);
    EXPECT_EQ(jws->kid, "k");
    EXPECT_EQ(jws->alg, Algorithm::rs256);
    // Cutting at the last dot leaves the header and payload still encoded, which is the text the
    // signature covers.
    EXPECT_EQ(jws->signing_input, cases[0].token.substr(0, cases[0].token.rfind('.')));
    EXPECT_EQ(jws->signature, std::vector<std::uint8_t>({'s', 'i', 'g'}));
}

TEST(IdTokenErrorText, Messages) {
    EXPECT_EQ(IdTokenError(IdTokenError::Malformed{}).message(), "the ID token is malformed");
    // The name is quoted from the token, so the reader sees what was refused.
    EXPECT_EQ(IdTokenError(IdTokenError::AlgorithmNotAllowed{"none"}).message(),
              "the ID token uses an algorithm that is not allowed (none)");
    EXPECT_EQ(IdTokenError(IdTokenError::NoMatchingKey{}).message(),
              "no key in the issuer's key set matches the ID token");
    EXPECT_EQ(IdTokenError(IdTokenError::BadSignature{}).message(),
              "the ID token's signature does not verify");
}

TEST(JwkMatches, Table) {
    // Sets only the fields that jwk_matches reads and leaves the rest at their defaults.
    auto key = [](std::string kty, std::optional<std::string> alg, std::optional<std::string> crv) {
        api::Jwk k;
        k.kty = std::move(kty);
        k.alg = std::move(alg);
        k.crv = std::move(crv);
        return k;
    };
    // A missing alg is accepted, but a missing curve is not for EC and OKP keys. For RSA the curve
    // is ignored, so "whatever" passes, and key types are compared with their letter case.
    struct Case {
        Algorithm alg;
        api::Jwk key;
        bool matches;
    } cases[] = {
        {Algorithm::rs256, key("RSA", std::nullopt, std::nullopt), true},
        {Algorithm::rs256, key("RSA", "RS256", "whatever"), true},
        {Algorithm::rs256, key("RSA", "RS512", std::nullopt), false},
        {Algorithm::rs256, key("rsa", std::nullopt, std::nullopt), false},
        {Algorithm::rs256, key("", std::nullopt, std::nullopt), false},
        {Algorithm::es256, key("EC", std::nullopt, "P-256"), true},
        {Algorithm::es256, key("EC", "ES256", std::nullopt), false},
        {Algorithm::es256, key("EC", "ES256", "P-384"), false},
        {Algorithm::es256, key("RSA", "ES256", "P-256"), false},
        {Algorithm::eddsa, key("OKP", "EdDSA", "Ed25519"), true},
        {Algorithm::eddsa, key("OKP", std::nullopt, "X25519"), false},
        {Algorithm::eddsa, key("OKP", "EdDSA", std::nullopt), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jwk_matches(c.alg, c.key), c.matches)
            << algorithm_name(c.alg) << " " << c.key.kty;
    }
}

TEST(CheckClaims, Table) {
    constexpr std::int64_t now = 1'700'000'000;
    // Holds only iss and sub, so rows that spoil one of these write out the whole object.
    const std::string base = R"("iss":"https://id.example","sub":"u1")";
    // The value 17e8 equals 1700000000 but is not written as an integer, so it counts as no
    // expiry, as 1700000100.0 does. In the row with 3 in the audience two strings remain, so azp
    // is looked up, but 7 is not a string and is passed over. The largest exp must not wrap when
    // 60 is added, and an iat that is not a number is ignored like a missing one.
    struct Case {
        std::string claims;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"{" + base + R"(,"aud":"app","exp":1700000100})", nullptr},
        {R"({"iss":"https://id.example/","sub":"u1","aud":"app","exp":1700000100})",
         "it was issued by someone else"},
        {R"({"sub":"u1","aud":"app","exp":1700000100})", "it was issued by someone else"},
        {"{" + base + R"(,"aud":"other","exp":1700000100})", "it is meant for another app"},
        {"{" + base + R"(,"aud":7,"exp":1700000100})", "it is meant for another app"},
        {"{" + base + R"(,"exp":1700000100})", "it is meant for another app"},
        {"{" + base + R"(,"aud":["other","app"],"exp":1700000100})", nullptr},
        {"{" + base + R"(,"aud":["other","app"],"azp":"other","exp":1700000100})",
         "it was given to another app"},
        {"{" + base + R"(,"aud":["other",3,"app"],"azp":7,"exp":1700000100})", nullptr},
        {"{" + base + R"(,"aud":["app"],"azp":"other","exp":1700000100})", nullptr},
        {"{" + base + R"(,"aud":"app"})", "it has no expiry"},
        {"{" + base + R"(,"aud":"app","exp":1700000100.0})", "it has no expiry"},
        {"{" + base + R"(,"aud":"app","exp":17e8})", "it has no expiry"},
        {"{" + base + R"(,"aud":"app","exp":"1700000100"})", "it has no expiry"},
        {"{" + base + R"(,"aud":"app","exp":1699999941})", nullptr},  // now - 59
        {"{" + base + R"(,"aud":"app","exp":1699999940})",
         "it has expired (is this computer's clock right?)"},  // now - 60
        {"{" + base + R"(,"aud":"app","exp":-9223372036854775808})",
         "it has expired (is this computer's clock right?)"},
        {"{" + base + R"(,"aud":"app","exp":9223372036854775807})", nullptr},
        {"{" + base + R"(,"aud":"app","exp":1700000100,"iat":1700000060})", nullptr},
        {"{" + base + R"(,"aud":"app","exp":1700000100,"iat":1700000061})",
         "it was issued in the future (is this computer's clock right?)"},
        {"{" + base + R"(,"aud":"app","exp":1700000100,"iat":"later"})", nullptr},
        {R"({"iss":"https://id.example","sub":"","aud":"app","exp":1700000100})",
         "it names nobody"},
        {R"({"iss":"https://id.example","aud":"app","exp":1700000100})", "it names nobody"},
    };
    for (const auto& c : cases) {
        auto person = check_claims(parse(c.claims), "https://id.example", "app", now);
        if (c.error == nullptr) {
            EXPECT_TRUE(person) << c.claims << " " << person.error();
        } else {
            // The type of the error branch has to match, so acceptance is turned into a string
            // too.
            EXPECT_EQ(person ? std::string("(accepted)") : person.error(), c.error) << c.claims;
        }
    }
}

TEST(CheckClaims, PersonNames) {
    const std::string base =
        R"("iss":"https://id.example","sub":"u1","aud":"app","exp":1700000100)";
    // Extra text must begin with a comma, as it is joined straight onto the base claims. The
    // result is dereferenced unchecked, so these claims have to pass all the checks.
    auto person = [&](std::string extra) {
        return *check_claims(parse("{" + base + extra + "}"), "https://id.example", "app",
                             1'700'000'000);
    };
    EXPECT_EQ(person(R"(,"preferred_username":"pu","given_name":"g")").name, "pu");
    EXPECT_EQ(person(R"(,"name":"N","preferred_username":"pu")").name, "N");
    // A name of the wrong type does not end the search; the next usable claim is taken.
    EXPECT_EQ(person(R"(,"name":7,"given_name":"g")").name, "g");
    EXPECT_EQ(person(R"(,"email":"a@b")").email, "a@b");
    // With no extra claims the name and email stay empty instead of falling back to the subject.
    EXPECT_EQ(person(""), (api::Person{"u1", std::nullopt, std::nullopt}));
}

}  // namespace
