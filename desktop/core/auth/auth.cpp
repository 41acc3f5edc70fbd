// Auth: discovery, the key set, ID tokens, the token endpoint, the session and its refresh,
// sign-out and revocation. The interactive sign-in itself is in sign_in.cpp.
#include "auth/auth.h"

#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/plain_client.h"
#include "auth_service.h"
#include "json/codec.h"
#include "json/value.h"

namespace auth {
namespace {

constexpr std::size_t longest_stored_session = 2000;
constexpr std::int64_t refresh_margin_secs = 30;

std::string answered(std::uint16_t status) {
    return fmt::format("Tovrin ID answered {}", status);
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

net::HttpRequest get(std::string url) {
    return net::HttpRequest{net::Method::get, std::move(url), {}, std::nullopt};
}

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

bool is_dead_refresh_token(std::string_view error) {
    return error == "invalid_grant" || error == "invalid_client" || error == "unauthorized_client";
}

}  // namespace

std::string stored_session_text(const Session& session) {
    std::string text = session.serialize();
    if (text.size() <= longest_stored_session) {
        return text;
    }
    Session shorter = session;
    shorter.accessToken.reset();
    shorter.accessExpiresAt.reset();
    return shorter.serialize();
}

Auth::Service::Service(AuthParts parts)
    : config_(std::move(parts.config)),
      http_(std::move(parts.http)),
      store_(std::move(parts.store)),
      clock_(parts.clock ? std::move(parts.clock) : clock::system_clock()),
      session_files_dir_(std::move(parts.session_files_dir)),
      random_(std::move(parts.random)),
      revoke_timer_(parts.revoke_timer ? std::move(parts.revoke_timer) : clock::system_timer()),
      session_(std::move(parts.session)) {}

// ---- discovery and key set ----

std::expected<api::Discovery, AuthError> Auth::Service::discover() {
    return discover_with(http_);
}

std::expected<api::Discovery, AuthError> Auth::Service::discover_with(const net::HttpClient& http,
                                                                      std::stop_token stop) {
    std::lock_guard lock(discovery_mutex_);
    if (discovery_) {
        return *discovery_;
    }
    const std::string address =
        std::string(trim_trailing_slashes(config_.issuer)) + "/.well-known/openid-configuration";
    if (!oidc::is_secure_url(address, config_.allow_plain_http)) {
        return std::unexpected(
            AuthError::Config{"The Tovrin ID address must start with https://."});
    }
    auto document = fetch_document<api::Discovery>(http, address, std::move(stop));
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    if (auto wrong = oidc::check_discovery(*document, config_.issuer, config_.allow_plain_http)) {
        return std::unexpected(AuthError::Issuer{std::move(*wrong)});
    }
    discovery_ = *document;
    return std::move(*document);
}

std::expected<Person, AuthError> Auth::Service::verify_id_token(
    std::string_view id_token, const api::Discovery& discovery, std::string_view client_id,
    std::optional<std::string_view> nonce) {
    std::optional<oidc::Jws> jws;
    bool refetched = false;
    std::expected<json::Value, oidc::IdTokenError> claims =
        std::unexpected(oidc::IdTokenError::NoMatchingKey{});
    for (;;) {
        std::vector<api::Jwk> keys;
        {
            // The key set comes from the document this verification was given.
            std::lock_guard lock(keys_mutex_);
            if (!keys_ || refetched) {
                auto fetched = fetch_document<api::Jwks>(http_, discovery.jwks_uri);
                if (!fetched) {
                    return std::unexpected(std::move(fetched.error()));
                }
                keys_ = std::move(fetched->keys);
            }
            keys = *keys_;
        }
        if (!jws) {
            auto parsed = oidc::parse_jws(id_token);
            if (!parsed) {
                return std::unexpected(AuthError::IdToken{parsed.error().message()});
            }
            jws = std::move(*parsed);
        }
        claims = oidc::verify_signature(*jws, keys);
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
    const api::Discovery& discovery, const net::QueryPairs& form) {
    auto answer = http_.send(post_form(discovery.token_endpoint, form, true));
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
    if (auto refusal = json::read<api::TokenError>(answer->body);
        refusal && !refusal->error.empty()) {
        std::string text = refusal->error_description
                               ? fmt::format("{} ({})", refusal->error, *refusal->error_description)
                               : refusal->error;
        return std::unexpected(
            TokenFailure{AuthError::TokenRefused{std::move(text)}, std::move(refusal->error)});
    }
    if (status >= 500 && status <= 599) {
        return std::unexpected(TokenFailure{AuthError::Network{answered(status)}, {}});
    }
    return std::unexpected(TokenFailure{AuthError::TokenRefused{answered(status)}, {}});
}

std::expected<api::TokenResponse, AuthError> Auth::Service::token_request(
    const api::Discovery& discovery, const net::QueryPairs& form) {
    auto tokens = post_token(discovery, form);
    if (!tokens) {
        return std::unexpected(std::move(tokens.error().error));
    }
    return std::move(*tokens);
}

// ---- the session ----

std::expected<void, AuthError> Auth::Service::save_session(const Session& session) {
    auto saved = store_->save(stored_session_text(session));
    if (!saved) {
        return std::unexpected(AuthError::TokenStore{std::move(saved.error())});
    }
    return {};
}

std::expected<void, AuthError> Auth::Service::delete_stored_session() {
    auto removed = store_->remove();
    if (!removed) {
        return std::unexpected(AuthError::TokenStore{std::move(removed.error())});
    }
    if (session_files_dir_ && !store::is_encrypted_file(*store_)) {
        if (auto files = store::remove_session_files(*session_files_dir_); !files) {
            return std::unexpected(AuthError::TokenStore{std::move(files.error())});
        }
    }
    return {};
}

std::expected<std::optional<std::string>, AuthError> Auth::Service::refresh_locked() {
    if (!session_) {
        return std::nullopt;
    }
    if (!session_->refreshToken) {
        session_.reset();
        if (auto removed = delete_stored_session(); !removed) {
            return std::unexpected(std::move(removed.error()));
        }
        return std::nullopt;
    }
    auto discovery = discover();
    if (!discovery) {
        return std::unexpected(std::move(discovery.error()));
    }
    auto tokens = post_token(*discovery, {
                                             {"grant_type", "refresh_token"},
                                             {"refresh_token", *session_->refreshToken},
                                             {"client_id", session_->clientId},
                                         });
    if (!tokens) {
        if (is_dead_refresh_token(tokens.error().provider_error)) {
            session_.reset();
            if (auto removed = delete_stored_session(); !removed) {
                return std::unexpected(std::move(removed.error()));
            }
            return std::nullopt;
        }
        return std::unexpected(std::move(tokens.error().error));
    }
    Person person = session_->person;
    if (tokens->id_token) {
        auto named =
            verify_id_token(*tokens->id_token, *discovery, session_->clientId, std::nullopt);
        if (!named) {
            return std::unexpected(std::move(named.error()));
        }
        if (named->sub != person.sub) {
            return std::unexpected(AuthError::IdToken{"it names someone else"});
        }
        if (named->name) {
            person.name = std::move(named->name);
        }
        if (named->email) {
            person.email = std::move(named->email);
        }
    }
    session_->person = std::move(person);
    if (tokens->refresh_token) {
        session_->refreshToken = std::move(tokens->refresh_token);
    }
    session_->accessExpiresAt =
        tokens->expires_in ? std::optional(saturating_add(clock_->now_secs(), *tokens->expires_in))
                           : std::nullopt;
    session_->accessToken = tokens->access_token;
    if (auto saved = save_session(*session_); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return std::move(tokens->access_token);
}

std::expected<std::optional<std::string>, AuthError> Auth::Service::current_access_token() {
    std::lock_guard lock(session_mutex_);
    if (!session_) {
        return std::nullopt;
    }
    if (session_->accessToken &&
        (!session_->accessExpiresAt ||
         clock_->now_secs() < saturating_add(*session_->accessExpiresAt, -refresh_margin_secs))) {
        return *session_->accessToken;
    }
    return refresh_locked();
}

std::expected<std::optional<std::string>, AuthError> Auth::Service::refresh_rejected(
    std::string_view rejected) {
    std::lock_guard lock(session_mutex_);
    if (session_ && session_->accessToken && *session_->accessToken != rejected) {
        return *session_->accessToken;
    }
    return refresh_locked();
}

std::expected<std::optional<std::string>, api::ApiCallError> Auth::access_token() {
    auto token = current_access_token();
    if (!token) {
        return std::unexpected(token.error().into_api_error());
    }
    return std::move(*token);
}

std::expected<std::optional<std::string>, api::ApiCallError> Auth::refresh_after_rejection(
    std::string_view rejected) {
    auto token = refresh_rejected(rejected);
    if (!token) {
        return std::unexpected(token.error().into_api_error());
    }
    return std::move(*token);
}

std::optional<Person> Auth::Service::current_session() {
    std::lock_guard lock(session_mutex_);
    if (!session_) {
        return std::nullopt;
    }
    return session_->person;
}

// ---- sign-out ----

void Auth::Service::revoke(const Session& session, std::stop_token stop) {
    // The client's own limit backs up the bound in case the stop is never asked.
    auto client = api::build_plain_client(config_.revoke_timeout, config_.allow_plain_http);
    if (!client) {
        return;
    }
    auto discovery = discover_with(*client, stop);
    if (!discovery || !discovery->revocation_endpoint) {
        return;
    }
    const std::pair<const std::optional<std::string>*, const char*> tokens[] = {
        {&session.refreshToken, "refresh_token"},
        {&session.accessToken, "access_token"},
    };
    for (const auto& [token, hint] : tokens) {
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

void Auth::Service::revoke_bounded(const Session& session) {
    std::promise<void> ended;
    std::future<void> work = ended.get_future();
    try {
        // Joined (after a stop request) when it goes out of scope, so it never outlives `this`.
        std::jthread revocation(
            [this, &session, ended = std::move(ended)](std::stop_token stop) mutable {
                revoke(session, std::move(stop));
                ended.set_value();
            });
        // In time, failed or out of time: the outcome is not needed.
        (void)revoke_timer_->wait(work, config_.revoke_timeout);
    } catch (const std::system_error&) {
        // No thread for it: the provider is not told, and signing out goes on.
    }
}

std::expected<void, AuthError> Auth::Service::sign_out() {
    cancel_sign_in();
    std::lock_guard lock(session_mutex_);
    std::optional<Session> session = std::exchange(session_, std::nullopt);
    if (session) {
        revoke_bounded(*session);
    }
    return delete_stored_session();
}

// ---- Auth: the service's face ----

Auth::Auth(AuthParts parts) : service_(std::make_unique<Service>(std::move(parts))) {}

Auth::~Auth() = default;

std::expected<Person, AuthError> Auth::sign_in(const BrowserOpener& open) {
    return service_->sign_in(open);
}

void Auth::cancel_sign_in() {
    service_->cancel_sign_in();
}

std::expected<std::optional<std::string>, AuthError> Auth::current_access_token() {
    return service_->current_access_token();
}

std::expected<std::optional<std::string>, AuthError> Auth::refresh_rejected(
    std::string_view rejected) {
    return service_->refresh_rejected(rejected);
}

std::optional<Person> Auth::current_session() {
    return service_->current_session();
}

std::expected<void, AuthError> Auth::sign_out() {
    return service_->sign_out();
}

store::TokenStoreKind Auth::token_store_kind() const {
    return service_->token_store_kind();
}

const AuthConfig& Auth::config() const {
    return service_->config();
}

}  // namespace auth
