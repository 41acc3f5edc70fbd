// Auth: the session and its refresh, sign-out, and the service's face. The provider's
// documents, the token endpoint and revocation are in auth_provider.cpp, the interactive
// sign-in in sign_in.cpp.
#include "auth/auth.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <thread>

#include "auth_service.h"

namespace auth {
namespace {

constexpr std::size_t longest_stored_session = 2000;
constexpr std::int64_t refresh_margin_secs = 30;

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
      stop_(std::move(parts.stop)),
      session_(std::move(parts.session)) {}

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

std::expected<void, AuthError> Auth::Service::drop_session_locked(
    std::unique_lock<std::mutex>& lock, std::uint64_t generation, bool& dropped) {
    wait_store_idle(lock);
    if (!session_ || session_generation_ != generation) {
        return {};  // signed out meanwhile, or someone else signed in
    }
    dropped = true;
    session_.reset();
    ++session_generation_;
    session_held_ = false;
    return delete_stored_session();
}

void Auth::Service::wait_store_idle(std::unique_lock<std::mutex>& lock) {
    // Not cut short at exit: the write under way is bounded by the store itself.
    held_changed_.wait(lock, [this] { return !store_busy_; });
}

std::expected<void, AuthError> Auth::Service::write_held(std::unique_lock<std::mutex>& lock) {
    if (!session_held_ || !session_) {
        return {};
    }
    const Session held = *session_;
    const std::uint64_t generation = session_generation_;
    store_busy_ = true;
    lock.unlock();
    auto saved = save_session(held);
    lock.lock();
    store_busy_ = false;
    // A newer session held meanwhile (a later refresh) is still to be written.
    if (saved && session_generation_ == generation) {
        session_held_ = false;
    }
    if (session_held_) {
        start_retries_locked();
    }
    held_changed_.notify_all();
    return saved;
}

void Auth::Service::start_retries_locked() {
    if (retries_.joinable() || stop_.stop_requested()) {
        return;
    }
    try {
        retries_ = std::jthread([this](std::stop_token stop) { retry_held(std::move(stop)); });
        retries_at_exit_.emplace(stop_, [this] { retries_.request_stop(); });
    } catch (const std::system_error&) {
        // No thread for it: the exit still writes it.
    }
}

void Auth::Service::retry_held(std::stop_token stop) {
    std::unique_lock lock(session_mutex_);
    std::chrono::nanoseconds pause = config_.held_retry_first;
    while (!stop.stop_requested()) {
        held_changed_.wait(lock, stop, [this] { return session_held_; });
        // What is held was refused just now: the store gets a while before the next try.
        held_changed_.wait_for(lock, stop, pause, [this] { return !session_held_; });
        if (stop.stop_requested()) {
            return;
        }
        if (!session_held_) {
            pause = config_.held_retry_first;
            continue;
        }
        if (store_busy_) {
            continue;  // someone else writes it now
        }
        pause = write_held(lock) ? config_.held_retry_first
                                 : std::min(pause * 2, config_.held_retry_longest);
    }
}

std::expected<void, AuthError> Auth::Service::store_held_session() {
    std::unique_lock lock(session_mutex_);
    wait_store_idle(lock);
    return write_held(lock);
}

std::expected<std::optional<std::string>, AuthError> Auth::Service::refresh_unless(
    const std::function<bool(const Session&)>& current, std::optional<std::string_view> subject) {
    bool dropped = false;
    bool store = false;
    auto token = refresh_locked(current, subject, dropped, store);
    if (store) {
        // With the refresh lock released: callers meanwhile use the new tokens, and a refresh
        // meanwhile replaces them without waiting for this write.
        if (auto stored = store_held_session(); !stored) {
            token = std::unexpected(std::move(stored.error()));
        }
    }
    if (dropped) {
        // Outside the locks: the hook reads the session to tell who is signed in now.
        const std::lock_guard lock(dropped_hook_mutex_);
        if (on_dropped_) {
            on_dropped_();
        }
    }
    return token;
}

void Auth::Service::on_session_dropped(std::function<void()> hook) {
    const std::lock_guard lock(dropped_hook_mutex_);
    on_dropped_ = std::move(hook);
}

std::expected<std::optional<std::string>, AuthError> Auth::Service::refresh_locked(
    const std::function<bool(const Session&)>& current, std::optional<std::string_view> subject,
    bool& dropped, bool& store) {
    const std::lock_guard refreshing(refresh_mutex_);
    Session session;
    std::uint64_t generation = 0;
    {
        std::unique_lock lock(session_mutex_);
        // Another person's session is neither handed out nor refreshed; the answer below is
        // stored only into the session it started from, so it stays this person's.
        if (!session_ || (subject && session_->person.sub != *subject)) {
            return std::nullopt;
        }
        if (current(*session_)) {
            return *session_->accessToken;  // refreshed by the caller before this one
        }
        if (!session_->refreshToken) {
            if (auto removed = drop_session_locked(lock, session_generation_, dropped); !removed) {
                return std::unexpected(std::move(removed.error()));
            }
            return std::nullopt;
        }
        session = *session_;
        generation = session_generation_;
    }
    // A sign-out or a new sign-in meanwhile wins: the answer is then dropped.
    auto still_current = [&] { return session_ && session_generation_ == generation; };

    auto discovery = discover(stop_);
    if (!discovery) {
        return std::unexpected(std::move(discovery.error()));
    }
    auto tokens = post_token(*discovery,
                             {
                                 {"grant_type", "refresh_token"},
                                 {"refresh_token", *session.refreshToken},
                                 {"client_id", session.clientId},
                             },
                             stop_);
    if (!tokens) {
        if (is_dead_refresh_token(tokens.error().provider_error)) {
            std::unique_lock lock(session_mutex_);
            if (auto removed = drop_session_locked(lock, generation, dropped); !removed) {
                return std::unexpected(std::move(removed.error()));
            }
            return std::nullopt;
        }
        return std::unexpected(std::move(tokens.error().error));
    }
    if (tokens->id_token) {
        auto named =
            verify_id_token(*tokens->id_token, *discovery, session.clientId, std::nullopt, stop_);
        if (!named) {
            return std::unexpected(std::move(named.error()));
        }
        if (named->sub != session.person.sub) {
            return std::unexpected(AuthError::IdToken{"it names someone else"});
        }
        if (named->name) {
            session.person.name = std::move(named->name);
        }
        if (named->email) {
            session.person.email = std::move(named->email);
        }
    }
    if (tokens->refresh_token) {
        session.refreshToken = std::move(tokens->refresh_token);
    }
    session.accessExpiresAt =
        tokens->expires_in ? std::optional(saturating_add(clock_->now_secs(), *tokens->expires_in))
                           : std::nullopt;
    session.accessToken = tokens->access_token;

    const std::lock_guard lock(session_mutex_);
    if (!still_current()) {
        return std::nullopt;  // signed out meanwhile, or someone else signed in
    }
    // The provider has spent the stored refresh token: the new session is held in memory until
    // the store takes it, and never refreshed from the store. When an earlier one is still
    // held, this one takes its place in the retries; otherwise the caller writes it now.
    store = !session_held_;
    session_ = session;
    ++session_generation_;
    session_held_ = true;
    return std::move(tokens->access_token);
}

std::expected<std::optional<std::string>, AuthError> Auth::Service::current_access_token(
    std::optional<std::string_view> subject) {
    auto still_valid = [this](const Session& session) {
        return session.accessToken && (!session.accessExpiresAt ||
                                       clock_->now_secs() < saturating_add(*session.accessExpiresAt,
                                                                           -refresh_margin_secs));
    };
    {
        const std::lock_guard lock(session_mutex_);
        if (!session_ || (subject && session_->person.sub != *subject)) {
            return std::nullopt;
        }
        if (still_valid(*session_)) {
            return *session_->accessToken;
        }
    }
    return refresh_unless(still_valid, subject);
}

std::expected<std::optional<std::string>, AuthError> Auth::Service::refresh_rejected(
    std::string_view rejected, std::optional<std::string_view> subject) {
    // Another caller has replaced the rejected token meanwhile: that one is used.
    return refresh_unless(
        [rejected](const Session& session) {
            return session.accessToken && *session.accessToken != rejected;
        },
        subject);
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

std::expected<std::optional<std::string>, api::ApiCallError> Auth::access_token_of(
    std::string_view subject) {
    auto token = service_->current_access_token(subject);
    if (!token) {
        return std::unexpected(token.error().into_api_error());
    }
    return std::move(*token);
}

std::expected<std::optional<std::string>, api::ApiCallError> Auth::refresh_after_rejection_of(
    std::string_view subject, std::string_view rejected) {
    auto token = service_->refresh_rejected(rejected, subject);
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
        // The exit cuts it short; its end then ends the wait below.
        std::stop_callback on_exit(stop_, [&revocation] { revocation.request_stop(); });
        // In time, failed or out of time: the outcome is not needed.
        (void)revoke_timer_->wait(work, config_.revoke_timeout);
    } catch (const std::system_error&) {
        // No thread for it: the provider is not told, and signing out goes on.
    }
}

std::expected<void, AuthError> Auth::Service::sign_out() {
    cancel_sign_in();
    std::optional<Session> session;
    std::expected<void, AuthError> deleted;
    {
        // Only the memory and the token store under the lock: the revocation's requests
        // must not make every API call wait for the provider.
        std::unique_lock lock(session_mutex_);
        wait_store_idle(lock);
        session = std::exchange(session_, std::nullopt);
        ++session_generation_;
        session_held_ = false;
        deleted = delete_stored_session();
    }
    if (session) {
        revoke_bounded(*session);
    }
    return deleted;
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

std::expected<void, AuthError> Auth::store_held_session() {
    return service_->store_held_session();
}

void Auth::on_session_dropped(std::function<void()> hook) {
    service_->on_session_dropped(std::move(hook));
}

store::TokenStoreKind Auth::token_store_kind() const {
    return service_->token_store_kind();
}

const AuthConfig& Auth::config() const {
    return service_->config();
}

}  // namespace auth
