/*
 * Provides the client side of an OpenID Connect sign-in with PKCE: fresh secrets, the authorize
 * URL, checks on the issuer's discovery document, and the decoding and claim checks of the ID
 * token. Run check_discovery before authorize_url, which returns an empty string for an endpoint
 * it cannot parse. For the token, parse_jws splits and decodes but does not verify the signature,
 * so its claims prove nothing by themselves; jwk_matches tells whether a key suits the token's
 * algorithm, and check_claims turns claims into a Person. The functions share no state: the time
 * and the permission for plain http are passed in by the caller.
 */
#include "auth/oidc.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "contracts/encoding.h"
#include "json/reader.h"
#include "net/encoding.h"
#include "net/url.h"

namespace auth {

// The openid scope makes this an OpenID Connect request, and offline_access asks for a refresh
// token.
std::string default_scopes() {
    return "openid profile email offline_access";
}

// Entries that are not strings are dropped without an error and the order is kept: ["a", 1, "b"]
// gives a and b.
std::vector<std::string> string_entries(const json::Array& values) {
    std::vector<std::string> texts;
    for (const auto& value : values) {
        if (value.is_string()) {
            texts.emplace_back(value.as_string());
        }
    }
    return texts;
}

// A sum can overflow only when both numbers have the same sign, so the sign of b alone tells which
// limit was passed. The largest value plus 60 stays the largest value instead of wrapping to a
// negative one.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace auth

namespace auth::oidc {
namespace {

// A JSON integer that fits a signed 64-bit value; numbers with a fraction or exponent are not.
std::optional<std::int64_t> as_int64(const json::Value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->kind() == json::Kind::i64) {
        return value->as_i64();
    }
    // An unsigned value above the signed maximum is refused, since the cast would turn it
    // negative.
    if (value->kind() == json::Kind::u64 &&
        value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->as_u64());
    }
    return std::nullopt;
}

// A missing member and one of another type look the same to the caller. The view points into the
// object, so the object must outlive it.
std::optional<std::string_view> string_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->as_string();
}

// One dot-separated part: strict base64url, then (for header and payload) a JSON object.
std::optional<json::Value> decode_object(std::string_view part) {
    auto bytes = encoding::decode_base64url(part);
    if (!bytes) {
        return std::nullopt;
    }
    auto value =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Arrays and plain values are refused here, so callers can look up members without checking
    // the kind again.
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    return std::move(*value);
}

}  // namespace

// RAND_bytes takes its length as an int, so a larger span is refused rather than cut short. Only a
// return of 1 means success; its failures can be 0 or -1.
bool os_random(std::span<std::uint8_t> out) {
    if (out.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// The count is in bytes, not characters: 32 bytes are 256 bits, which at 6 bits a character give
// 43 characters without padding.
std::optional<std::string> random_text(std::size_t n, const RandomSource& random) {
    std::vector<std::uint8_t> bytes(n);
    if (!random(bytes)) {
        return std::nullopt;
    }
    return encoding::encode_base64url(bytes);
}

// Each draw happens only if the one before it succeeded, so testing the nonce covers all three.
// The 43-character verifier is the shortest that RFC 7636 permits.
std::optional<PkceSecrets> new_secrets(const RandomSource& random) {
    auto verifier = random_text(32, random);
    auto state = verifier ? random_text(32, random) : std::nullopt;
    auto nonce = state ? random_text(32, random) : std::nullopt;
    if (!nonce) {
        return std::nullopt;
    }
    return PkceSecrets{std::move(*verifier), std::move(*state), std::move(*nonce)};
}

// Hashes the verifier's text as it stands, not the bytes it encodes, because the server hashes the
// text it receives in the token request.
std::string code_challenge(std::string_view verifier) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return encoding::encode_base64url(digest);
}

std::string authorize_url(const api::Discovery& discovery, const PkceSecrets& secrets,
                          std::string_view client_id, std::string_view redirect_uri,
                          std::string_view scopes) {
    auto url = net::parse_url(discovery.authorization_endpoint);
    if (!url) {
        return {};  // discovery's check makes this unreachable
    }
    // Pairs are appended, so a query already present in the endpoint survives. Only the hash of
    // the verifier goes into the URL; the verifier itself must be kept for the token exchange.
    net::append_query_pairs(*url, {
                                      {"response_type", "code"},
                                      {"client_id", std::string(client_id)},
                                      {"redirect_uri", std::string(redirect_uri)},
                                      {"scope", std::string(scopes)},
                                      {"state", secrets.state},
                                      {"nonce", secrets.nonce},
                                      {"code_challenge", code_challenge(secrets.verifier)},
                                      {"code_challenge_method", "S256"},
                                  });
    return url->serialize();
}

bool is_secure_url(std::string_view url, bool allow_plain_http) {
    return net::is_secure_url(url, allow_plain_http);
}

bool same_origin(std::string_view first, std::string_view second, bool allow_plain_http) {
    auto a = net::parse_url(first);
    auto b = net::parse_url(second);
    // Only the first URL is tested for security, as the comparison below then requires the same
    // scheme and host of the second.
    if (!a || !b || !net::is_secure_url(*a, allow_plain_http)) {
        return false;
    }
    return a->scheme == b->scheme && a->host == b->host &&
           a->port_or_default() == b->port_or_default();
}

// Returns the reason for refusal, so an empty result means the document is accepted. The first
// failing check supplies the text.
std::optional<std::string> check_discovery(const api::Discovery& document,
                                           std::string_view expected_issuer,
                                           bool allow_plain_http) {
    // Apart from trailing slashes the comparison is exact, including letter case.
    if (trim_trailing_slashes(document.issuer) != trim_trailing_slashes(expected_issuer)) {
        return fmt::format("the issuer calls itself {} instead of {}", document.issuer,
                           expected_issuer);
    }
    const std::pair<const std::string*, std::string_view> endpoints[] = {
        {&document.authorization_endpoint, "authorization"},
        {&document.token_endpoint, "token"},
        {&document.jwks_uri, "key set"},
    };
    for (const auto& [url, name] : endpoints) {
        if (!is_secure_url(*url, allow_plain_http)) {
            return fmt::format("the issuer's {} endpoint is not an https URL", name);
        }
    }
    // The revocation endpoint is optional and is tested only when the document names one.
    if (document.revocation_endpoint &&
        !is_secure_url(*document.revocation_endpoint, allow_plain_http)) {
        return std::string("the issuer's revocation endpoint is not an https URL");
    }
    // Only the sign-in page must share the issuer's origin; the token, key set and revocation
    // endpoints may be on other hosts.
    if (!same_origin(document.authorization_endpoint, expected_issuer, allow_plain_http)) {
        return std::string("the issuer's sign-in page is not on the issuer's own site");
    }
    // A document without this list is accepted, but a list that is present must contain exactly
    // "S256", so an empty one is refused.
    if (const auto& methods = document.code_challenge_methods_supported) {
        bool s256 = false;
        for (const auto& method : *methods) {
            s256 = s256 || method == "S256";
        }
        if (!s256) {
            return std::string("the issuer does not support PKCE with S256");
        }
    }
    return std::nullopt;
}

std::string_view algorithm_name(Algorithm alg) {
    switch (alg) {
        case Algorithm::rs256:
            return "RS256";
        case Algorithm::es256:
            return "ES256";
        case Algorithm::eddsa:
            return "EdDSA";
    }
    // Reached only for a value outside the enumerators above.
    return "RS256";
}

// Gives a fixed word for each kind of error; the algorithm's name appears only in message().
std::string IdTokenError::code() const {
    return visit([](const Malformed&) { return std::string("malformed"); },
                 [](const AlgorithmNotAllowed&) { return std::string("algorithm-not-allowed"); },
                 [](const NoMatchingKey&) { return std::string("no-matching-key"); },
                 [](const BadSignature&) { return std::string("bad-signature"); });
}

std::string IdTokenError::message() const {
    return visit([](const Malformed&) { return std::string("the ID token is malformed"); },
                 [](const AlgorithmNotAllowed& e) {
                     return fmt::format("the ID token uses an algorithm that is not allowed ({})",
                                        e.algorithm);
                 },
                 [](const NoMatchingKey&) {
                     return std::string("no key in the issuer's key set matches the ID token");
                 },
                 [](const BadSignature&) {
                     return std::string("the ID token's signature does not verify");
                 });
}

std::expected<Jws, IdTokenError> parse_jws(std::string_view token) {
    const auto first_dot = token.find('.');
    // When there is no first dot, npos is passed on, because npos + 1 would wrap to 0 and search
    // from the start again.
    const auto second_dot =
        first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos ||
        token.find('.', second_dot + 1) != std::string_view::npos) {
        return std::unexpected(IdTokenError::Malformed{});
    }
    const auto header_part = token.substr(0, first_dot);
    const auto payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
    auto header = decode_object(header_part);
    // Each part is decoded only if the one before it succeeded, so the single test of the
    // signature below covers all three.
    auto claims = header ? decode_object(payload_part) : std::nullopt;
    auto signature =
        claims ? encoding::decode_base64url(token.substr(second_dot + 1)) : std::nullopt;
    if (!signature) {
        return std::unexpected(IdTokenError::Malformed{});
    }

    Jws jws;
    const auto alg = string_member(*header, "alg");
    // An alg that is not a string is also reported as "missing".
    if (!alg) {
        return std::unexpected(IdTokenError::AlgorithmNotAllowed{"missing"});
    }
    // Names are matched exactly, so "none", "HS256" and even "rs256" end in the error branch. This
    // runs before the crit test, so a token failing both is reported for its algorithm.
    if (*alg == "RS256") {
        jws.alg = Algorithm::rs256;
    } else if (*alg == "ES256") {
        jws.alg = Algorithm::es256;
    } else if (*alg == "EdDSA") {
        jws.alg = Algorithm::eddsa;
    } else {
        return std::unexpected(IdTokenError::AlgorithmNotAllowed{std::string(*alg)});
    }
    // Extensions the token says must be understood are never understood here.
    if (header->find("crit") != nullptr) {
        return std::unexpected(IdTokenError::Malformed{});
    }
    // A kid that is not a string is treated as absent, not as an error.
    if (auto kid = string_member(*header, "kid")) {
        jws.kid = std::string(*kid);
    }
    // The signature covers the encoded header and payload with the dot between them, so the
    // original text is kept; writing the JSON out again could change its bytes.
    jws.signing_input = std::string(token.substr(0, second_dot));
    jws.signature = std::move(*signature);
    jws.claims = std::move(*claims);
    return jws;
}

// A key that names no algorithm is accepted on its type and curve, but one that names another
// algorithm is refused. A missing curve never equals the required name, and RSA keys ignore the
// curve.
bool jwk_matches(Algorithm alg, const api::Jwk& key) {
    const auto alg_ok = [&](std::string_view name) { return !key.alg || *key.alg == name; };
    switch (alg) {
        case Algorithm::rs256:
            return key.kty == "RSA" && alg_ok("RS256");
        case Algorithm::es256:
            return key.kty == "EC" && alg_ok("ES256") && key.crv == "P-256";
        case Algorithm::eddsa:
            return key.kty == "OKP" && alg_ok("EdDSA") && key.crv == "Ed25519";
    }
    return false;
}

std::expected<api::Person, std::string> check_claims(const json::Value& claims,
                                                     std::string_view issuer,
                                                     std::string_view client_id,
                                                     std::int64_t now_secs) {
    // A missing or non-string iss compares unequal to any issuer. Unlike check_discovery, this
    // does not ignore trailing slashes.
    if (string_member(claims, "iss") != issuer) {
        return std::unexpected("it was issued by someone else");
    }
    // The audience may be one string or an array. Entries that are not strings are skipped and do
    // not count towards the size tested below.
    std::vector<std::string_view> audience;
    if (const json::Value* aud = claims.find("aud")) {
        if (aud->is_string()) {
            audience.push_back(aud->as_string());
        } else if (aud->is_array()) {
            for (const auto& entry : aud->as_array()) {
                if (entry.is_string()) {
                    audience.push_back(entry.as_string());
                }
            }
        }
    }
    bool meant_for_us = false;
    for (auto entry : audience) {
        meant_for_us = meant_for_us || entry == client_id;
    }
    if (!meant_for_us) {
        return std::unexpected("it is meant for another app");
    }
    // With a single audience, azp is not looked at. With several, an azp that is absent or not a
    // string is let through.
    if (audience.size() >= 2) {
        if (auto azp = string_member(claims, "azp"); azp && *azp != client_id) {
            return std::unexpected("it was given to another app");
        }
    }
    const auto exp = as_int64(claims.find("exp"));
    if (!exp) {
        return std::unexpected("it has no expiry");
    }
    // Allows the clock to be up to 60 seconds off, with the limit excluded: at 1700000000 an exp
    // of 1699999941 passes and 1699999940 does not. Saturating keeps a huge exp from wrapping into
    // the past.
    if (!(now_secs < saturating_add(*exp, 60))) {
        return std::unexpected("it has expired (is this computer's clock right?)");
    }
    // Unlike exp, iat is optional, and exactly 60 seconds ahead still passes.
    if (auto iat = as_int64(claims.find("iat")); iat && *iat > saturating_add(now_secs, 60)) {
        return std::unexpected("it was issued in the future (is this computer's clock right?)");
    }
    const auto sub = string_member(claims, "sub");
    if (!sub || sub->empty()) {
        return std::unexpected("it names nobody");
    }
    api::Person person{std::string(*sub), std::nullopt, std::nullopt};
    // The first of these that holds a string becomes the name, so one of another type falls
    // through to the next.
    for (std::string_view key : {"name", "preferred_username", "given_name"}) {
        if (auto name = string_member(claims, key)) {
            person.name = std::string(*name);
            break;
        }
    }
    if (auto email = string_member(claims, "email")) {
        person.email = std::string(*email);
    }
    return person;
}

}  // namespace auth::oidc
