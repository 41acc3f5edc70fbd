// Auth, the sign-in service: the interactive OpenID Connect sign-in with PKCE through the
// browser and a loopback redirect, the provider's discovery document and key set (each cached
// once fetched), ID-token verification, the session with its access token and refresh, the
// token store writes, and sign-out with revocation. It is the API client's TokenProvider.
//
// Locks: the session lock is held across a whole refresh, sign-out or final store of a new
// session; the discovery and key-set locks are taken inside it, one at a time and in that
// order; no lock is held during signature checks. Every call blocks its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/token_provider.h"
#include "auth/clock.h"
#include "auth/error.h"
#include "auth/loopback.h"
#include "auth/oidc.h"
#include "auth/session_record.h"
#include "auth/token_store.h"
#include "net/encoding.h"
#include "net/http_client.h"
#include "tovrin/build_config.h"
#include "wire/identity.h"
#include "wire/user.h"

namespace auth {

using Person = api::Person;

struct AuthConfig {
    std::string issuer{tovrin::build_config::issuer_url};
    std::optional<std::string> client_id;
    std::optional<std::string> scopes;
    std::optional<std::string> desktop_config_url;  // the server's sign-in settings address
    std::chrono::nanoseconds sign_in_timeout = std::chrono::seconds(300);    // the browser wait
    std::chrono::nanoseconds connection_timeout = std::chrono::seconds(10);  // one request head
    std::chrono::nanoseconds revoke_timeout = std::chrono::seconds(5);       // all of sign-out's
    bool allow_plain_http = false;
};

// Opens the authorization address in the user's browser; the error is a short text.
using BrowserOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

struct AuthParts {
    AuthConfig config;
    net::HttpClient http;  // plain: no token; for the provider and the server's settings
    std::shared_ptr<store::TokenStore> store;
    std::shared_ptr<const clock::Clock> clock;
    std::optional<Session> session;  // as read from the store at start-up
    // Where the encrypted file store keeps its files; sign-out removes them whatever store
    // is in use, so no refresh token outlives a sign-out on disk.
    std::optional<std::filesystem::path> session_files_dir;
    oidc::RandomSource random = oidc::os_random;
    // Bounds sign-out's revocation; the steady clock when empty.
    std::shared_ptr<const clock::Timer> revoke_timer = nullptr;
};

// The client id and scopes a sign-in uses.
struct ClientSettings {
    std::string client_id;
    std::string scopes;
};

class Auth final : public api::TokenProvider {
  public:
    explicit Auth(AuthParts parts);

    // Blocks until the browser comes back, the time limit, a cancel or a failure.
    std::expected<Person, AuthError> sign_in(const BrowserOpener& open);
    // Ends a waiting sign-in; any thread, any time.
    void cancel_sign_in();

    std::expected<ClientSettings, AuthError> fetch_desktop_config();
    std::expected<api::Discovery, AuthError> discover();
    std::expected<api::TokenResponse, AuthError> token_request(const api::Discovery& discovery,
                                                               const net::QueryPairs& form);
    std::expected<Person, AuthError> verify_id_token(std::string_view id_token,
                                                     const api::Discovery& discovery,
                                                     std::string_view client_id,
                                                     std::optional<std::string_view> nonce);

    // The access token, refreshed first when fewer than 30 s are left.
    std::expected<std::optional<std::string>, AuthError> current_access_token();
    std::expected<std::optional<std::string>, AuthError> refresh_rejected(
        std::string_view rejected);

    std::expected<std::optional<std::string>, api::ApiCallError> access_token() override;
    std::expected<std::optional<std::string>, api::ApiCallError> refresh_after_rejection(
        std::string_view rejected) override;

    std::optional<Person> current_session();
    // Cancels a pending sign-in, revokes the tokens (bounded), deletes the stored session.
    std::expected<void, AuthError> sign_out();

    store::TokenStoreKind token_store_kind() const { return store_->kind(); }
    const AuthConfig& config() const { return config_; }

  private:
    struct TokenFailure {
        AuthError error;
        std::string provider_error;  // the answer's `error`, when it sent one
    };
    std::expected<api::TokenResponse, TokenFailure> post_token(const api::Discovery& discovery,
                                                               const net::QueryPairs& form);
    std::expected<api::Discovery, AuthError> discover_with(const net::HttpClient& http,
                                                           std::stop_token stop = {});
    // With the session lock held.
    std::expected<std::optional<std::string>, AuthError> refresh_locked();
    std::expected<void, AuthError> save_session(const Session& session);
    std::expected<void, AuthError> delete_stored_session();
    // Revokes on a thread of its own and waits for it at most `revoke_timeout` (the timer's
    // wait); the outcome is dropped, and what still runs then is told to stop and joined.
    void revoke_bounded(const Session& session);
    void revoke(const Session& session, std::stop_token stop);
    std::expected<Person, AuthError> finish_sign_in(const ClientSettings& client,
                                                    const api::Discovery& discovery,
                                                    const oidc::PkceSecrets& secrets,
                                                    const std::string& redirect_uri,
                                                    const std::string& code);

    AuthConfig config_;
    net::HttpClient http_;
    std::shared_ptr<store::TokenStore> store_;
    std::shared_ptr<const clock::Clock> clock_;
    std::optional<std::filesystem::path> session_files_dir_;
    oidc::RandomSource random_;
    std::shared_ptr<const clock::Timer> revoke_timer_;

    std::mutex session_mutex_;
    std::optional<Session> session_;
    std::mutex discovery_mutex_;
    std::optional<api::Discovery> discovery_;
    std::mutex keys_mutex_;
    std::optional<std::vector<api::Jwk>> keys_;
    std::mutex pending_mutex_;
    std::shared_ptr<const loopback::CancelSignal> pending_;
};

// The stored text of a session: the whole session, or without its access token and expiry
// when the whole text is longer than 2000 bytes.
std::string stored_session_text(const Session& session);

}  // namespace auth
