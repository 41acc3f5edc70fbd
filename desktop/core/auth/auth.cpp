// Auth: the session and its refresh, sign-out, and the service's face. The provider's
// documents, the token endpoint and revocation are in auth_provider.cpp, the interactive
// sign-in in sign_in.cpp.
#include "auth/auth.h"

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
