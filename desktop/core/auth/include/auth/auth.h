// Auth, the sign-in service: the interactive OpenID Connect sign-in with PKCE through the
// browser and a loopback redirect, the provider's discovery document and key set (each cached
// once fetched), ID-token verification, the session with its access token and refresh, the
// token store writes, and sign-out with revocation. It is the API client's TokenProvider, and
// the SubjectTokens of a client bound to the account signed in (`api::AccountTokens`).
//
// Locks: no request to the provider is made under the session lock, so a sign-out never waits
// for one. Refreshes are serialised by a lock of their own, held across their requests; the
// session lock is taken only to read the session and to store a new one with its token-store
// write. The discovery and key-set locks guard their caches and are never held across a
// request. Every call blocks its caller's thread; at exit (the parts' stop token) every wait
// on the provider and on the browser ends. A refreshed session the token store refused is held
// in memory and written again by a thread of the service's own, with the session lock released
// and a growing pause between tries, until it is stored, replaced or dropped; the exit tries
// once more. The session-dropped hook runs under a lock of its own, taken with no other lock of
// the service held; it may read the session.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/account_tokens.h"
#include "api/token_provider.h"
#include "auth/error.h"
#include "auth/random.h"
#include "auth/session_record.h"
#include "auth/token_store.h"
#include "net/http_client.h"
#include "tovrin/build_config.h"
#include "wire/user.h"

namespace auth::clock {
class Timer;
}  // namespace auth::clock
namespace core {
class Clock;
}  // namespace core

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
    // The pause before writing a held session again; it doubles after each refusal, up to the
    // longest.
    std::chrono::nanoseconds held_retry_first = std::chrono::seconds(1);
    std::chrono::nanoseconds held_retry_longest = std::chrono::seconds(60);
    bool allow_plain_http = false;
};

// Opens the authorization address in the user's browser; the error is a short text.
using BrowserOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

struct AuthParts {
    AuthConfig config;
    net::HttpClient http;  // plain: no token; for the provider and the server's settings
    std::shared_ptr<store::TokenStore> store;
    std::shared_ptr<const core::Clock> clock;
    std::optional<Session> session;  // as read from the store at start-up
    // Where the encrypted file store keeps its files; sign-out removes them whatever store
    // is in use, so no refresh token outlives a sign-out on disk.
    std::optional<std::filesystem::path> session_files_dir;
    oidc::RandomSource random = oidc::os_random;
    // Bounds sign-out's revocation; the steady clock when empty.
    std::shared_ptr<const clock::Timer> revoke_timer = nullptr;
    // Requested at exit: a waiting sign-in ends as cancelled, requests to the provider and
    // sign-out's revocation end at once.
    std::stop_token stop = {};
};

class Auth final : public api::TokenProvider, public api::SubjectTokens {
  public:
    explicit Auth(AuthParts parts);
    ~Auth() override;
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // Blocks until the browser comes back, the time limit, a cancel (or the exit) or a failure.
    std::expected<Person, AuthError> sign_in(const BrowserOpener& open);
    // Ends a waiting sign-in; any thread, any time.
    void cancel_sign_in();

    // The access token, refreshed first when fewer than 30 s are left.
    std::expected<std::optional<std::string>, AuthError> current_access_token();
    std::expected<std::optional<std::string>, AuthError> refresh_rejected(
        std::string_view rejected);

    std::expected<std::optional<std::string>, api::ApiCallError> access_token() override;
    std::expected<std::optional<std::string>, api::ApiCallError> refresh_after_rejection(
        std::string_view rejected) override;
    std::expected<std::optional<std::string>, api::ApiCallError> access_token_of(
        std::string_view subject) override;
    std::expected<std::optional<std::string>, api::ApiCallError> refresh_after_rejection_of(
        std::string_view subject, std::string_view rejected) override;

    std::optional<Person> current_session();
    // Called once each time a refresh finds the session dead (no refresh token, or the provider
    // refuses it) and drops it, on the caller's thread once its locks are released, before the
    // caller hears "no token"; so whoever finds the session gone, the owner learns it. Replaces
    // the hook set before; an empty one removes it, waiting for a call under way to end.
    void on_session_dropped(std::function<void()> hook);
    // Cancels a pending sign-in, takes the session out and deletes the stored one, then
    // revokes the tokens (bounded) with the session lock released.
    std::expected<void, AuthError> sign_out();
    // Stores the session that a refresh could not store (the store failed, a full disk, a
    // keychain that does not answer): the provider has spent the stored refresh token, so this
    // session is the only one left. The service retries it in the background; the owner calls
    // this once more at exit, after a write under way has ended. Nothing to do is success;
    // "token-store" when the store still refuses, and the session stays held.
    std::expected<void, AuthError> store_held_session();

    store::TokenStoreKind token_store_kind() const;
    const AuthConfig& config() const;

  private:
    // The provider's documents, the session and the sign-in's state, with their locks; kept
    // out of this header so its users do not compile the provider's records.
    class Service;
    std::unique_ptr<Service> service_;
};

// The stored text of a session: the whole session, or without its access token and expiry
// when the whole text is longer than 2000 bytes.
std::string stored_session_text(const Session& session);

}  // namespace auth
