// The sign-in service behind `Auth`: its state (the configuration, the HTTP client, the token
// store, the session, the provider's documents once fetched, the pending sign-in) with the
// locks that guard it, and the steps of each operation. Shared by auth.cpp and sign_in.cpp
// only; `Auth` forwards to it.
#pragma once

#include <condition_variable>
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
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/clock.h"
#include "auth/loopback.h"
#include "auth/oidc.h"
#include "net/encoding.h"
#include "wire/identity.h"

namespace auth {

// A waiting interactive sign-in: firing it ends the browser wait and every request the
// sign-in makes.
struct PendingSignIn {
    loopback::CancelSignal signal;
    std::stop_source requests;

    void fire() {
        signal.fire();
        requests.request_stop();
    }
};

// The client id and scopes a sign-in uses.
struct ClientSettings {
    std::string client_id;
    std::string scopes;
};

class Auth::Service {
  public:
    explicit Service(AuthParts parts);

    std::expected<Person, AuthError> sign_in(const BrowserOpener& open);
    void cancel_sign_in();

    std::expected<ClientSettings, AuthError> fetch_desktop_config(std::stop_token stop);
    std::expected<api::Discovery, AuthError> discover(std::stop_token stop);
    std::expected<api::TokenResponse, AuthError> token_request(const api::Discovery& discovery,
                                                               const net::QueryPairs& form,
                                                               std::stop_token stop);
    std::expected<Person, AuthError> verify_id_token(std::string_view id_token,
                                                     const api::Discovery& discovery,
                                                     std::string_view client_id,
                                                     std::optional<std::string_view> nonce,
                                                     std::stop_token stop);

    // With `subject`: only that person's token, nothing while another person (or nobody) is
    // signed in, told under the lock the token is read with.
    std::expected<std::optional<std::string>, AuthError> current_access_token(
        std::optional<std::string_view> subject = std::nullopt);
    std::expected<std::optional<std::string>, AuthError> refresh_rejected(
        std::string_view rejected, std::optional<std::string_view> subject = std::nullopt);
    std::optional<Person> current_session();
    std::expected<void, AuthError> store_held_session();
    std::expected<void, AuthError> sign_out();
    void on_session_dropped(std::function<void()> hook);

    store::TokenStoreKind token_store_kind() const { return store_->kind(); }
    const AuthConfig& config() const { return config_; }

  private:
    struct TokenFailure {
        AuthError error;
        std::string provider_error;  // the answer's `error`, when it sent one
    };
    std::expected<api::TokenResponse, TokenFailure> post_token(const api::Discovery& discovery,
                                                               const net::QueryPairs& form,
                                                               std::stop_token stop);
    std::expected<api::Discovery, AuthError> discover_with(const net::HttpClient& http,
                                                           std::stop_token stop);
    std::expected<Person, AuthError> sign_in_steps(const BrowserOpener& open,
                                                   const PendingSignIn& pending);
    // One refresh at a time, unless `current` finds the session's access token good enough
    // once the turn has come; no lock is held during the requests. Tells the session-dropped
    // hook, after its locks, when it dropped the session.
    // With `subject`, nothing unless the session is that person's.
    std::expected<std::optional<std::string>, AuthError> refresh_unless(
        const std::function<bool(const Session&)>& current,
        std::optional<std::string_view> subject);
    // Sets `store` when it made a new session held with nothing held before: the caller writes
    // it once the refresh lock is released, and fails when that write does.
    std::expected<std::optional<std::string>, AuthError> refresh_locked(
        const std::function<bool(const Session&)>& current, std::optional<std::string_view> subject,
        bool& dropped, bool& store);
    // Under the session lock, once no write is under way: forgets the session of `generation`
    // (a newer one stays) and deletes the stored one.
    std::expected<void, AuthError> drop_session_locked(std::unique_lock<std::mutex>& lock,
                                                       std::uint64_t generation, bool& dropped);
    // Waits, with the session lock released meanwhile, until no held session is being written;
    // then the caller may write the store under the lock.
    void wait_store_idle(std::unique_lock<std::mutex>& lock);
    // Under the session lock, once no write is under way: writes the held session, if any, with
    // the lock released during the write. A failure, or a newer session held meanwhile, keeps
    // one held and starts the retries.
    std::expected<void, AuthError> write_held(std::unique_lock<std::mutex>& lock);
    void start_retries_locked();
    // The retry thread: writes a held session again after a pause that doubles with each
    // refusal; ends when stopped (the service's end or the exit).
    void retry_held(std::stop_token stop);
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
                                                    const std::string& code, std::stop_token stop);

    AuthConfig config_;
    net::HttpClient http_;
    std::shared_ptr<store::TokenStore> store_;
    std::shared_ptr<const clock::Clock> clock_;
    std::optional<std::filesystem::path> session_files_dir_;
    oidc::RandomSource random_;
    std::shared_ptr<const clock::Timer> revoke_timer_;

    std::stop_token stop_;

    std::mutex refresh_mutex_;  // taken before the session lock, never inside it
    std::mutex session_mutex_;
    std::optional<Session> session_;
    std::uint64_t session_generation_ = 0;  // changes whenever session_ is replaced or dropped
    // session_ is newer than the stored session: a refresh's tokens the store did not take. The
    // stored refresh token is then spent, so session_ is the one to use and to store.
    bool session_held_ = false;
    // A held session is being written with the session lock released (a keychain that stops
    // answering then holds up only the writer). Every other store write waits for it to end,
    // so two writes never overlap and they land in the order the session changed.
    bool store_busy_ = false;
    std::condition_variable_any held_changed_;  // store_busy_ or session_held_ changed
    std::mutex discovery_mutex_;
    std::optional<api::Discovery> discovery_;
    std::mutex keys_mutex_;
    std::optional<std::vector<api::Jwk>> keys_;
    std::mutex pending_mutex_;
    std::shared_ptr<PendingSignIn> pending_;
    std::mutex dropped_hook_mutex_;  // held while the hook runs, with no other lock held
    std::function<void()> on_dropped_;

    // Last: stopped and joined first, while everything it uses is still there. Started, under
    // the session lock, the first time a session stays held; stopped at exit too.
    std::jthread retries_;
    std::optional<std::stop_callback<std::function<void()>>> retries_at_exit_;
};

}  // namespace auth
