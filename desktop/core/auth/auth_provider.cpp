// The sign-in service's calls to the provider: the discovery document and the key set (each
// cached once fetched), ID-token verification, the token endpoint and revocation.
#include <fmt/format.h>

#include "api/plain_client.h"
#include "auth_service.h"
#include "json/codec.h"
#include "json/value.h"

namespace auth {
namespace {

std::string answered(std::uint16_t status) {
    return fmt::format("Tovrin ID answered {}", status);
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

net::HttpRequest get(std::string url) {
    return net::HttpRequest{net::Method::get, std::move(url), {}, std::nullopt};
}

// Joins encoded pairs, so {a: 1, b: x&y} becomes a=1&b=x%26y. A pair always adds at least its
// equals sign, so a non-empty body reliably means a separator is due, and no pairs give an empty
// body.
std::string form_body(const net::QueryPairs& pairs) {
    std::string body;
    for (const auto& [name, value] : pairs) {
        if (!body.empty()) {
            body.push_back('&');
        }
        body += net::form_urlencode(name);
        body.push_back('=');
        body += net::form_urlencode(value);
    }
    return body;
}

// Token requests ask for a JSON answer; revocation passes false, since its answer is not read.
net::HttpRequest post_form(std::string url, const net::QueryPairs& pairs, bool accept_json) {
    net::HttpRequest request{net::Method::post, std::move(url), {}, form_body(pairs)};
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    if (accept_json) {
        request.headers.push_back({"accept", "application/json"});
    }
    return request;
}

// GET of one of the provider's documents: no answer or a status outside 2xx is "network", a
// body that does not read as the document is "issuer-invalid".
template <class Document>
std::expected<Document, AuthError> fetch_document(const net::HttpClient& http,
                                                  const std::string& url,
                                                  std::stop_token stop = {}) {
    auto answer = http.send(get(url), std::move(stop));
    if (!answer) {
        return std::unexpected(AuthError::Network{answer.error().message()});
    }
    if (!is_success(answer->head.status)) {
        return std::unexpected(AuthError::Network{answered(answer->head.status)});
    }
    auto document = json::read<Document>(answer->body);
    if (!document) {
        return std::unexpected(AuthError::Issuer{"an unreadable answer"});
    }
    return std::move(*document);
}

}  // namespace

// ---- discovery and key set ----

std::expected<api::Discovery, AuthError> Auth::Service::discover(std::stop_token stop) {
    return discover_with(http_, std::move(stop));
}

// The lock guards the cache only: a caller that must not wait for a slow provider (a sign-out
// bounded in time) never waits for another caller's request. Two first callers may both ask.
std::expected<api::Discovery, AuthError> Auth::Service::discover_with(const net::HttpClient& http,
                                                                      std::stop_token stop) {
    {
        // The inner block ends the lock before the request below is made.
        std::lock_guard lock(discovery_mutex_);
        if (discovery_) {
            return *discovery_;
        }
    }
    // Trimming first makes an issuer written with or without a final slash lead to the same
    // address.
    const std::string address =
        std::string(trim_trailing_slashes(config_.issuer)) + "/.well-known/openid-configuration";
    // Checked before anything is sent, so a refused address causes no request.
    if (!oidc::is_secure_url(address, config_.allow_plain_http)) {
        return std::unexpected(
            AuthError::Config{"The Tovrin ID address must start with https://."});
    }
    auto document = fetch_document<api::Discovery>(http, address, std::move(stop));
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    // Only a document that passes this check reaches the cache, so later callers can take the
    // cached one without checking it again.
    if (auto wrong = oidc::check_discovery(*document, config_.issuer, config_.allow_plain_http)) {
        return std::unexpected(AuthError::Issuer{std::move(*wrong)});
    }
    std::lock_guard lock(discovery_mutex_);
    // When two first callers both fetched, the first to get here fills the cache and the second
    // returns that copy instead of its own, so both go on with the same document.
    if (!discovery_) {
        discovery_ = *document;
    }
    return *discovery_;
}

// Checks the signature, then the claims, then the nonce if one is given. The loop runs at most
// twice: once with the cached keys (or fetched ones if the cache is empty) and, if no key matches
// the token, once more with a freshly fetched set. That second pass lets a token signed with a
// newly introduced key succeed although the cache is older.
std::expected<Person, AuthError> Auth::Service::verify_id_token(
    std::string_view id_token, const api::Discovery& discovery, std::string_view client_id,
    std::optional<std::string_view> nonce, std::stop_token stop) {
    std::optional<oidc::Jws> jws;
    bool refetched = false;
    // Only a starting value: the loop either returns or assigns the claims before they are read.
    std::expected<json::Value, oidc::IdTokenError> claims =
        std::unexpected(oidc::IdTokenError::NoMatchingKey{});
    for (;;) {
        std::optional<std::vector<api::Jwk>> keys;
        // The second pass leaves `keys` empty on purpose, which forces the fetch below.
        if (!refetched) {
            std::lock_guard lock(keys_mutex_);
            keys = keys_;
        }
        if (!keys) {
            // The key set comes from the document this verification was given; no lock is held
            // while it is fetched.
            auto fetched = fetch_document<api::Jwks>(http_, discovery.jwks_uri, stop);
            if (!fetched) {
                return std::unexpected(std::move(fetched.error()));
            }
            keys = std::move(fetched->keys);
            std::lock_guard lock(keys_mutex_);
            keys_ = keys;
        }
        // Parsed on the first pass and kept for the second, as only the keys change between them.
        if (!jws) {
            auto parsed = oidc::parse_jws(id_token);
            if (!parsed) {
                return std::unexpected(AuthError::IdToken{parsed.error().message()});
            }
            jws = std::move(*parsed);
        }
        claims = oidc::verify_signature(*jws, *keys);
        // Only a missing key earns another fetch. Any other verification error is final, and so is
        // a key still missing after the refetch.
        if (!claims && claims.error().is<oidc::IdTokenError::NoMatchingKey>() && !refetched) {
            refetched = true;
            continue;
        }
        break;
    }
    if (!claims) {
        return std::unexpected(AuthError::IdToken{claims.error().message()});
    }
    auto person = oidc::check_claims(*claims, discovery.issuer, client_id, clock_->now_secs());
    if (!person) {
        return std::unexpected(AuthError::IdToken{std::move(person.error())});
    }
    // Callers without a nonce skip this. With one, a claim that is absent, not a string or
    // different counts as a mismatch.
    if (nonce) {
        const json::Value* sent = claims->find("nonce");
        if (sent == nullptr || !sent->is_string() || sent->as_string() != *nonce) {
            return std::unexpected(AuthError::NonceMismatch{});
        }
    }
    return std::move(*person);
}

// ---- the token endpoint ----

std::expected<api::TokenResponse, Auth::Service::TokenFailure> Auth::Service::post_token(
    const api::Discovery& discovery, const net::QueryPairs& form, std::stop_token stop) {
    // Sorts the result so callers can tell a provider that could not answer (Network) from one
    // that said no (TokenRefused). `provider_error` is filled only when the body carried an error
    // code.
    auto answer = http_.send(post_form(discovery.token_endpoint, form, true), std::move(stop));
    if (!answer) {
        return std::unexpected(TokenFailure{AuthError::Network{answer.error().message()}, {}});
    }
    const std::uint16_t status = answer->head.status;
    if (is_success(status)) {
        auto tokens = json::read<api::TokenResponse>(answer->body);
        if (!tokens) {
            return std::unexpected(
                TokenFailure{AuthError::TokenRefused{"an unreadable token answer"}, {}});
        }
        return std::move(*tokens);
    }
    // Read before the status is looked at, so a 5xx with a proper error body is still a refusal.
    // Error "invalid_grant" with description "expired" gives the text "invalid_grant (expired)"
    // and the provider error "invalid_grant". The text is built first because the code is moved
    // out afterwards.
    if (auto refusal = json::read<api::TokenError>(answer->body);
        refusal && !refusal->error.empty()) {
        std::string text = refusal->error_description
                               ? fmt::format("{} ({})", refusal->error, *refusal->error_description)
                               : refusal->error;
        return std::unexpected(
            TokenFailure{AuthError::TokenRefused{std::move(text)}, std::move(refusal->error)});
    }
    // Without an error body the status decides: 503 is a network failure, 404 a refusal.
    if (status >= 500 && status <= 599) {
        return std::unexpected(TokenFailure{AuthError::Network{answered(status)}, {}});
    }
    return std::unexpected(TokenFailure{AuthError::TokenRefused{answered(status)}, {}});
}

// For callers that need only the AuthError; the provider's own error code is dropped here.
std::expected<api::TokenResponse, AuthError> Auth::Service::token_request(
    const api::Discovery& discovery, const net::QueryPairs& form, std::stop_token stop) {
    auto tokens = post_token(discovery, form, std::move(stop));
    if (!tokens) {
        return std::unexpected(std::move(tokens.error().error));
    }
    return std::move(*tokens);
}

// ---- revocation ----

void Auth::Service::revoke(const Session& session, std::stop_token stop) {
    // The client's own limit backs up the bound in case the stop is never asked.
    auto client = api::build_plain_client(config_.revoke_timeout, config_.allow_plain_http);
    // Revocation is best effort: each failure in here ends quietly, and the caller learns nothing
    // of it.
    if (!client) {
        return;
    }
    // Goes through the short-lived client, so a discovery that is not cached yet is held to the
    // revocation limit too.
    auto discovery = discover_with(*client, stop);
    if (!discovery || !discovery->revocation_endpoint) {
        return;
    }
    // The refresh token goes first, so it is the one sent if time runs out. The entries point into
    // `session`, which must outlive the loop.
    const std::pair<const std::optional<std::string>*, const char*> tokens[] = {
        {&session.refreshToken, "refresh_token"},
        {&session.accessToken, "access_token"},
    };
    for (const auto& [token, hint] : tokens) {
        // The stop is looked at again before each token, so once it is asked no further request
        // starts. A session without a refresh token sends just the access token.
        if (!*token || stop.stop_requested()) {
            continue;
        }
        (void)client->send(
            post_form(
                *discovery->revocation_endpoint,
                {{"token", **token}, {"token_type_hint", hint}, {"client_id", session.clientId}},
                false),
            stop);
    }
}

}  // namespace auth
