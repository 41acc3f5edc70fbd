// The OpenID Connect building blocks of the sign-in, all without state or I/O: PKCE secrets
// and the authorization address, the address rules, the discovery document's check, and the
// ID token's parsing, key matching, signature check (RS256, ES256, EdDSA) and claims check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "auth/random.h"
#include "base/error_kind.h"
#include "json/value.h"
#include "wire/identity.h"
#include "wire/user.h"

namespace auth {

// While the configured client id is absent, empty or this, sign-in asks the server for one.
inline constexpr std::string_view placeholder_client_id = "set-me-tovrin-launcher-desktop";

std::string default_scopes();
// The texts among the values, in order; other values are skipped.
std::vector<std::string> string_entries(const json::Array& values);
// a + b, held at the int64 limits instead of overflowing (outside numbers are added to ours).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// The text without any trailing "/".
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace auth

namespace auth::oidc {

struct PkceSecrets {
    std::string verifier;
    std::string state;
    std::string nonce;
};

// n random bytes as unpadded base64url; nothing when the source fails.
std::optional<std::string> random_text(std::size_t n, const RandomSource& random = os_random);
// Verifier, then state, then nonce: 32 bytes each.
std::optional<PkceSecrets> new_secrets(const RandomSource& random = os_random);
// Unpadded base64url of the SHA-256 of the verifier.
std::string code_challenge(std::string_view verifier);

std::string authorize_url(const api::Discovery& discovery, const PkceSecrets& secrets,
                          std::string_view client_id, std::string_view redirect_uri,
                          std::string_view scopes);

// https with a host and no user name or password; plain http only to a loopback host and only
// when allowed.
bool is_secure_url(std::string_view url, bool allow_plain_http);
// The first URL is secure and both have the same scheme, host and port (default ports filled).
bool same_origin(std::string_view first, std::string_view second, bool allow_plain_http);

// Nothing when the document can be used with the expected issuer; else what is wrong.
std::optional<std::string> check_discovery(const api::Discovery& document,
                                           std::string_view expected_issuer, bool allow_plain_http);

enum class Algorithm : std::uint8_t { rs256, es256, eddsa };
std::string_view algorithm_name(Algorithm alg);

struct IdTokenErrorKinds {
    struct Malformed {
        bool operator==(const Malformed&) const = default;
    };
    struct AlgorithmNotAllowed {
        std::string algorithm;  // as the header had it, or "missing"
        bool operator==(const AlgorithmNotAllowed&) const = default;
    };
    struct NoMatchingKey {
        bool operator==(const NoMatchingKey&) const = default;
    };
    struct BadSignature {
        bool operator==(const BadSignature&) const = default;
    };
    using Variant = std::variant<Malformed, AlgorithmNotAllowed, NoMatchingKey, BadSignature>;
};

class IdTokenError : public base::ErrorKind<IdTokenErrorKinds> {
  public:
    using ErrorKind::ErrorKind;

    std::string code() const;
    std::string message() const;
    bool operator==(const IdTokenError&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const IdTokenError& e) {
        return out << e.message();
    }
};

struct Jws {
    std::string signing_input;  // header and payload parts joined by ".", as received
    std::vector<std::uint8_t> signature;
    std::optional<std::string> kid;
    json::Value claims;  // always an object
    Algorithm alg = Algorithm::rs256;
};

std::expected<Jws, IdTokenError> parse_jws(std::string_view token);
bool jwk_matches(Algorithm alg, const api::Jwk& key);
// The claims when some candidate key verifies the signature.
std::expected<json::Value, IdTokenError> verify_signature(const Jws& jws,
                                                          std::span<const api::Jwk> keys);
// The person the claims name, or what is wrong with them.
std::expected<api::Person, std::string> check_claims(const json::Value& claims,
                                                     std::string_view issuer,
                                                     std::string_view client_id,
                                                     std::int64_t now_secs);

}  // namespace auth::oidc
