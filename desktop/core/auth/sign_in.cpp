// The interactive sign-in: client settings, discovery, the loopback listener, the browser,
// the wait, the code exchange, the ID token and the new session; and its cancellation.
#include <fmt/format.h>

#include <limits>

#include "auth/auth.h"
#include "auth_service.h"

namespace auth {
namespace {

// An unset, empty or placeholder id sends sign_in_steps to the server for its client settings; any
// other value is used as it is.
bool is_placeholder(const std::optional<std::string>& client_id) {
    return !client_id || client_id->empty() || *client_id == placeholder_client_id;
}

}  // namespace

void Auth::Service::cancel_sign_in() {
    std::shared_ptr<PendingSignIn> pending;
    {
        std::lock_guard lock(pending_mutex_);
        // Taken out under the lock but fired after it, so fire() does not run with pending_mutex_
        // held. The shared pointer keeps the object alive even if its sign_in() returns in
        // between.
        pending = std::exchange(pending_, nullptr);
    }
    if (pending) {
        pending->fire();
    }
}

std::expected<ClientSettings, AuthError> Auth::Service::fetch_desktop_config(std::stop_token stop) {
    if (!config_.desktop_config_url) {
        return std::unexpected(AuthError::Config{"Sign-in isn't set up: no Tovrin ID client id."});
    }
    auto answer = http_.send(
        net::HttpRequest{net::Method::get, *config_.desktop_config_url, {}, {}}, std::move(stop));
    if (!answer) {
        return std::unexpected(AuthError::Network{answer.error().message()});
    }
    // An answer outside 200 to 299 counts as a setup problem, not a network failure: the server
    // was reached but offers no settings.
    if (answer->head.status < 200 || answer->head.status > 299) {
        return std::unexpected(AuthError::Config{fmt::format(
            "Sign-in isn't set up on the server yet (it answered {}).", answer->head.status)});
    }
    auto settings = api::read_desktop_auth_config(answer->body);
    if (!settings) {
        return std::unexpected(AuthError::Config{"The server's sign-in settings are unreadable."});
    }
    if (trim_trailing_slashes(settings->issuer) != trim_trailing_slashes(config_.issuer)) {
        return std::unexpected(AuthError::Config{
            fmt::format("The server signs in with {}, but this launcher is set to {}.",
                        settings->issuer, config_.issuer)});
    }
    if (!settings->clientId) {
        return std::unexpected(
            AuthError::Config{"The server's sign-in settings have no client id."});
    }
    // A locally configured value wins even when it is an empty string, as only its presence is
    // tested.
    std::string scopes = config_.scopes     ? *config_.scopes
                         : settings->scopes ? *settings->scopes
                                            : default_scopes();
    return ClientSettings{std::move(*settings->clientId), std::move(scopes)};
}

// Runs one attempt and blocks until it ends. It registers the attempt in pending_, where
// cancel_sign_in() or a newer sign_in() can find it, and leaves the protocol itself to
// sign_in_steps().
std::expected<Person, AuthError> Auth::Service::sign_in(const BrowserOpener& open) {
    auto cancel = loopback::CancelSignal::make();
    if (!cancel) {
        return std::unexpected(
            AuthError::Config{fmt::format("Couldn't listen for sign-in: {}", cancel.error())});
    }
    auto pending = std::make_shared<PendingSignIn>(PendingSignIn{std::move(*cancel), {}});
    {
        std::shared_ptr<PendingSignIn> earlier;
        {
            std::lock_guard lock(pending_mutex_);
            // The newest sign-in wins: the swap is one step under the lock, so the earlier attempt
            // is either taken here or by a cancel, and it then ends as cancelled.
            earlier = std::exchange(pending_, pending);
        }
        if (earlier) {
            earlier->fire();
        }
    }
    std::expected<Person, AuthError> outcome = std::unexpected(AuthError::Cancelled{});
    {
        // At exit the sign-in ends as if cancelled (at once when the exit has begun already).
        std::stop_callback on_exit(stop_, [&pending] { pending->fire(); });
        // The callback refers to the local `pending`, so its block closes before the cleanup.
        // Destroying the stop_callback waits for a call already running on another thread.
        outcome = sign_in_steps(open, *pending);
    }
    {
        std::lock_guard lock(pending_mutex_);
        // A newer sign-in may have put its own attempt here meanwhile; clearing that one would
        // leave it impossible to cancel.
        if (pending_ == pending) {
            pending_.reset();
        }
    }
    // A request that the cancel cut short is the cancel, not a network failure.
    if (!outcome && pending->requests.stop_requested()) {
        return std::unexpected(AuthError::Cancelled{});
    }
    // A success stands even if a cancel arrived late, because its session is already stored by
    // then.
    return outcome;
}

// Goes from client settings to the loopback answer, then hands the code to finish_sign_in(). A
// failure at any step returns before the stored session is touched.
std::expected<Person, AuthError> Auth::Service::sign_in_steps(const BrowserOpener& open,
                                                              const PendingSignIn& pending) {
    const std::stop_token stop = pending.requests.get_token();
    ClientSettings client;
    if (!is_placeholder(config_.client_id)) {
        client = {*config_.client_id, config_.scopes.value_or(default_scopes())};
    } else {
        auto fetched = fetch_desktop_config(stop);
        if (!fetched) {
            return std::unexpected(std::move(fetched.error()));
        }
        client = std::move(*fetched);
    }

    auto discovery = discover(stop);
    if (!discovery) {
        return std::unexpected(std::move(discovery.error()));
    }
    if (stop.stop_requested()) {
        return std::unexpected(AuthError::Cancelled{});  // no browser for a cancelled sign-in
    }

    // Bound before the address is built and the browser opened: the redirect needs the real port,
    // and the browser must find someone listening.
    auto listener = loopback::Listener::bind_loopback();
    if (!listener) {
        return std::unexpected(
            AuthError::Config{fmt::format("Couldn't listen for sign-in: {}", listener.error())});
    }
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
    auto secrets = oidc::new_secrets(random_);
    if (!secrets) {
        return std::unexpected(
            AuthError::Config{"Couldn't make the sign-in secrets: no random numbers."});
    }
    const std::string address =
        oidc::authorize_url(*discovery, *secrets, client.client_id, redirect_uri, client.scopes);
    // The page's address comes from the discovery document, so it is held against the configured
    // issuer before a browser is sent there.
    if (!oidc::same_origin(address, config_.issuer, config_.allow_plain_http)) {
        return std::unexpected(
            AuthError::Issuer{"the sign-in page is not on Tovrin ID's own site"});
    }
    if (auto opened = open(address); !opened) {
        return std::unexpected(AuthError::Browser{std::move(opened.error())});
    }

    // The clock starts once the opener has returned, so slow discovery does not eat into the
    // user's time. It is a steady clock, so setting the system time does not move the deadline.
    const auto deadline = std::chrono::steady_clock::now() + config_.sign_in_timeout;
    loopback::Limits limits;
    limits.connection = config_.connection_timeout;
    auto outcome =
        loopback::serve(std::move(*listener), secrets->state, deadline, pending.signal, limits);
    if (std::holds_alternative<loopback::Cancelled>(outcome)) {
        return std::unexpected(AuthError::Cancelled{});
    }
    if (std::holds_alternative<loopback::TimedOut>(outcome)) {
        return std::unexpected(AuthError::Timeout{});
    }
    if (auto* failed = std::get_if<LoopbackError>(&outcome)) {
        return std::unexpected(AuthError::Callback{std::move(*failed)});
    }
    // The three other outcomes have returned above, which leaves the code. An alternative added to
    // the outcome needs its own branch before this, as std::get throws on a mismatch.
    return finish_sign_in(client, *discovery, *secrets, redirect_uri,
                          std::get<loopback::Code>(outcome).code, stop);
}

// Trades the code for tokens, checks who signed in, and only then replaces the session. The
// verifier is the PKCE secret that shows the exchange comes from the one who started the sign-in.
std::expected<Person, AuthError> Auth::Service::finish_sign_in(
    const ClientSettings& client, const api::Discovery& discovery, const oidc::PkceSecrets& secrets,
    const std::string& redirect_uri, const std::string& code, std::stop_token stop) {
    auto tokens = token_request(discovery,
                                {
                                    {"grant_type", "authorization_code"},
                                    {"code", code},
                                    {"redirect_uri", redirect_uri},
                                    {"client_id", client.client_id},
                                    {"code_verifier", secrets.verifier},
                                },
                                stop);
    if (!tokens) {
        return std::unexpected(std::move(tokens.error()));
    }
    if (!tokens->id_token) {
        return std::unexpected(AuthError::IdToken{"there is none"});
    }
    // The nonce ties the ID token to this attempt's authorize request, so a token issued for
    // another sign-in does not match.
    auto person =
        verify_id_token(*tokens->id_token, discovery, client.client_id, secrets.nonce, stop);
    if (!person) {
        return std::unexpected(std::move(person.error()));
    }
    // The person is copied here because the original is returned at the end.
    Session session{*person, client.client_id, std::move(tokens->refresh_token),
                    std::move(tokens->access_token), std::nullopt};
    if (tokens->expires_in) {
        // The provider gives a lifetime in seconds and the session keeps a point in time: 3600 at
        // second 1000000 becomes 1003600. A huge lifetime saturates instead of overflowing, and
        // without one the expiry stays empty.
        session.accessExpiresAt = saturating_add(clock_->now_secs(), *tokens->expires_in);
    }
    std::unique_lock lock(session_mutex_);
    wait_store_idle(lock);
    // Saved before it is published: if the store refuses, session_ and its generation stay as they
    // were and the sign-in fails.
    if (auto saved = save_session(session); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    session_ = std::move(session);
    // Raised under the same lock as the assignment, so nobody holding session_mutex_ sees the new
    // session with the old number.
    ++session_generation_;
    session_held_ = false;  // stored just now, over whatever a refresh held
    return std::move(*person);
}

}  // namespace auth
