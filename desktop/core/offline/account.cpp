/*
 * Connects sign-in, the API client, the page cache and the image store into one service that keeps
 * answering without the server. create() builds these parts from the settings. Two flags then
 * steer the service: the player's offline mode and whether the server was last found reachable.
 * gate() tells from them whether a call may be tried, and record_outcome() turns a call's result
 * into the second flag. A person's pages are filed under that person's id, the store, game and
 * news pages under shared names. Changes of sign-in or reachability are published to the page as
 * they happen.
 */
#include "offline/account.h"

#include <limits>
#include <utility>

#include "auth/oidc.h"
#include "contracts/encoding.h"
#include "device/device.h"
#include "offline/failures.h"
#include "offline/saved_page.h"

namespace offline {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mib = 1024ull * 1024;
// Downloads run one after another within a prefetch; two prefetches may run at once.
constexpr std::size_t prefetch_threads = 2;

core::CoreError not_found() {
    return api::ApiCallError(api::ApiCallError::NotFound{}).into_core();
}

}  // namespace

// Transient, like the two errors below: callers such as cached_text() take that as leave to fall
// back on a saved page.
core::CoreError offline_mode_error() {
    return core::CoreError::from(failures::offline_mode, {}, true);
}

core::CoreError network_error() {
    return core::CoreError::from(failures::unreachable, {}, true);
}

core::CoreError not_cached_error() {
    return core::CoreError::from(failures::not_cached, {}, true);
}

// ---- settings ----

namespace account {

settings::AccountSettings default_settings() {
    return settings::AccountSettings{};
}

// A missing entry, an unreadable one and one with a null `clientId` each give the complete
// defaults, so callers have no error to handle.
settings::AccountSettings load_settings(const settings::Settings& settings) {
    const json::Value* kept = settings.kept.find("account");
    if (kept == nullptr) {
        return default_settings();
    }
    auto read = settings::AccountSettings::deserialize_from_value(*kept);
    if (!read) {
        return default_settings();
    }
    // A missing `clientId` reads as the placeholder, a null one as none; but it is a text, and a
    // value of the wrong type makes the whole entry unreadable, as for every key but `scopes`.
    if (!read->clientId) {
        return default_settings();
    }
    return std::move(*read);
}

// Changes only the record in memory and replaces the whole account entry. Writing the file is up
// to the caller, as in set_offline_mode(), which runs this inside a settings update.
void save_settings(const settings::AccountSettings& account, settings::Settings& settings) {
    settings.kept.insert_or_assign("account", account.to_value());
}

// The check comes before the multiplication because an unsigned overflow would wrap round to a
// tiny budget. 2 gives 2,097,152 bytes; from 17,592,186,044,416 (2 to the 44th) on, the result
// stays at the largest 64-bit value.
std::uint64_t image_budget(std::uint64_t mebibytes) {
    if (mebibytes > std::numeric_limits<std::uint64_t>::max() / mib) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return mebibytes * mib;
}

// Paths such as "/auth/desktop" are appended to the result, so a slash left at the end would be
// doubled.
std::string api_base(std::string_view api_url) {
    return std::string(auth::trim_trailing_slashes(api_url));
}

// Builds the parts in the order they depend on each other: settings, token store, device id,
// session, sign-in service, API client, and last the account itself. The options can replace the
// settings store, clock, token store, sleeper and executor. Only the device id, the HTTP client
// and the API client can make it fail.
std::expected<std::shared_ptr<OfflineAccount>, core::CoreError> create(
    const fs::path& data_dir, std::shared_ptr<ipc::EventSink> events, AccountOptions options) {
    // Settings.
    const fs::path settings_file = data_dir / "settings.json";
    // A store handed in is used as it is, and settings.json is then not loaded here.
    auto store = options.settings;
    if (!store) {
        store = std::make_shared<settings::SettingsStore>(settings_file,
                                                          settings::load_or_default(settings_file));
    }
    // Issuer, scopes, API address and image budget all come from this one snapshot, so a later
    // settings change doesn't alter the parts built here.
    const settings::AccountSettings account = load_settings(store->snapshot());
    const std::string base = api_base(account.apiUrl);

    auth::AuthConfig auth_config;
    auth_config.issuer = account.issuer;
    auth_config.client_id = account.clientId;
    auth_config.scopes = account.scopes;
    auth_config.desktop_config_url = base + "/auth/desktop";
    api::ApiConfig api_config;
    api_config.base_url = base;
    api_config.stop = options.stop;

    auto clock = options.clock ? options.clock : auth::clock::system_clock();

    // The token store: never fails.
    std::shared_ptr<auth::store::TokenStore> tokens =
        options.token_store
            ? options.token_store(data_dir)
            : auth::store::pick_store(auth::store::EncryptedFileStore::for_folder(data_dir));
    // The factory in the options may return nothing. The file store then takes over, because
    // `tokens` is dereferenced below.
    if (!tokens) {
        tokens = auth::store::EncryptedFileStore::for_folder(data_dir);
    }

    auto device = offline::device_id(data_dir);
    if (!device) {
        return std::unexpected(core::CoreError::from(
            failures::device_id_not_saved, {core::CoreError::from_io(device.error()).message()}));
    }

    // Whatever goes wrong reading the stored session means nobody is signed in.
    std::optional<auth::Session> session;
    if (auto text = tokens->load(); text && *text) {
        if (auto parsed = auth::Session::deserialize(**text)) {
            session = std::move(*parsed);
        }
    }

    auto http = api::build_plain_client(std::chrono::seconds(20), false);
    if (!http) {
        return std::unexpected(
            api::ApiCallError(api::ApiCallError::Network{http.error().message()}).into_core());
    }
    // `tokens` and `clock` are copied in, not moved, because the clock is needed again for the
    // account below.
    auth::AuthParts auth_parts{std::move(auth_config), std::move(*http), tokens, clock,
                               std::move(session),     data_dir};
    auth_parts.revoke_timer = std::move(options.revoke_timer);
    auth_parts.stop = options.stop;
    auto sign_in_service = std::make_shared<auth::Auth>(std::move(auth_parts));

    auto client = api::ApiClient::create(api_config, sign_in_service,
                                         options.sleeper ? options.sleeper : net::system_sleeper());
    if (!client) {
        return std::unexpected(client.error().into_core());
    }

    const fs::path cache_folder = data_dir / "cache";
    // Whoever makes the executor stops it. The flag tells the destructor whether it may stop this
    // one or must leave it running for its other users.
    const bool owns_executor = !options.executor;
    auto executor =
        owns_executor ? std::make_shared<core::Executor>(prefetch_threads) : options.executor;
    return std::make_shared<OfflineAccount>(OfflineAccount::Parts{
        std::move(sign_in_service), std::move(*client), std::move(events), std::move(clock),
        std::move(store), cache::root(cache_folder),
        images::ImageStore{cache_folder / "images", image_budget(account.imageCacheMib)},
        std::move(*device), account.offlineMode, std::move(executor), owns_executor,
        std::move(options.update_settings)});
}

}  // namespace account

// ---- the service ----

OfflineAccount::OfflineAccount(Parts parts)
    : parts_(std::move(parts)),
      offline_mode_(parts_.offline_mode),
      publisher_([this] { return parts_.auth->current_session(); },
                 [this](ipc::AppEvent event) { emit(std::move(event)); }) {
    // A refresh that drops the session may run for the downloads or for the play service,
    // which never publish: the page learns it from here, whoever asked.
    if (parts_.auth) {
        // The callback holds a bare `this`, so the destructor has to take it back before the
        // members go.
        parts_.auth->on_session_dropped([this] { announce_signed_out(); });
    }
}

// The order matters: the callback goes first, so that no sign-out reaches a half-destroyed object,
// then the downloads are told to stop, and only then are they waited for.
OfflineAccount::~OfflineAccount() {
    if (parts_.auth) {
        parts_.auth->on_session_dropped({});  // waits for a call under way
    }
    // Comes before the wait because a running download asks this flag whether to go on; otherwise
    // the wait could last for all its remaining images.
    prefetches_->request_stop();
    if (parts_.owns_executor) {
        parts_.executor->stop();
    }
    prefetches_->wait_idle();
}

// Without an event sink the event is dropped, so callers need not check for one.
void OfflineAccount::emit(ipc::AppEvent event) const {
    if (parts_.events) {
        parts_.events->emit(std::move(event));
    }
}

void OfflineAccount::publish_state() const {
    publisher_.publish();
}

void OfflineAccount::announce_signed_out() const {
    // Every caller that finds the session gone comes here; the page hears it once.
    publisher_.announce_signed_out();
}

// Each failure renews the time, so the waiting period in gate() starts over. The time is stored
// before the flag, so a thread that sees the flag drop also sees a failure time at least as
// recent. exchange() returns the old value, so when two threads report the same change only one of
// them publishes it.
void OfflineAccount::refresh_online(bool reachable) const {
    if (!reachable) {
        last_failure_ms_.store(parts_.clock->now_ms());
    }
    if (online_.exchange(reachable) != reachable) {
        publish_state();
    }
}

// Gives the id under which a person's pages are filed, or the not-signed-in error.
std::expected<std::string, core::CoreError> OfflineAccount::require_session() const {
    auto person = parts_.auth->current_session();
    if (!person) {
        return std::unexpected(api::ApiCallError(api::ApiCallError::NotSignedIn{}).into_core());
    }
    return std::move(person->sub);
}

ipc::AccountStatus OfflineAccount::status() const {
    ipc::AccountStatus out;
    out.person = parts_.auth->current_session();
    // Derived from the copy just taken and not asked for again, so the two fields agree even if
    // the session ends meanwhile.
    out.signedIn = out.person.has_value();
    out.offlineMode = offline_mode_.load();
    out.serverReachable = online_.load();
    // True only if the player hasn't chosen offline mode and the server was last reachable. Both
    // inputs are reported as well, so the page can tell the two causes apart.
    out.online = !out.offlineMode && out.serverReachable;
    out.tokenStore = parts_.auth->token_store_kind();
    out.issuer = parts_.auth->config().issuer;
    out.deviceId = parts_.device_id;
    return out;
}

// Finds out whether a server counted as unreachable is back. It doesn't ask gate(), so it tries
// even during the waiting period. With offline mode on, or with the server already counted as
// reachable, it sends nothing.
void OfflineAccount::ask_server() const {
    if (offline_mode_.load() || online_.load()) {
        return;
    }
    // The smallest public request: it needs no sign-in.
    auto answer = parts_.api->games(api::PageQuery{std::nullopt, 1});
    record_outcome(answer ? nullptr : &answer.error());
}

// The file is written first and the flag changes only after that, so a failed write leaves the
// running state as it was.
std::expected<ipc::AccountStatus, core::CoreError> OfflineAccount::set_offline_mode(bool on) const {
    // The record in memory changes under the settings lock, so a concurrent settings write is
    // never lost; the file is written even when the value is already in force.
    const auto change = [on](settings::Settings& settings) {
        // Read from the record passed in, not from an earlier snapshot, so changes made to the
        // other account fields since start are kept.
        auto account = account::load_settings(settings);
        account.offlineMode = on;
        account::save_settings(account, settings);
        return true;
    };
    std::optional<settings::SettingsFileError> failure;
    if (parts_.update_settings) {
        // Announces the change itself, once, after the lock.
        if (auto saved = parts_.update_settings(change); !saved) {
            failure = std::move(saved.error());
        }
    } else if (auto saved = parts_.settings->update(change); !saved) {
        failure = std::move(saved.error());
    }
    if (failure) {
        return std::unexpected(
            core::CoreError::from(failures::settings_not_saved, {failure->message()}));
    }
    // Leaving offline mode counts the server as reachable again, so the next call is tried at once
    // instead of waiting out an old failure.
    offline_mode_.store(on);
    if (!on) {
        online_.store(true);
    }
    if (!parts_.update_settings) {
        emit(ipc::SettingsChangedEvent{});
    }
    publish_state();
    return status();
}

// Nothing means the call may go out. Offline mode is checked first and has no time limit. After a
// failure, calls are held back while less than retry_after_failure_ms has passed; at exactly that
// age they go out again, although online_ is still false, and their outcome decides what it
// becomes.
std::optional<core::CoreError> OfflineAccount::gate() const {
    if (offline_mode_.load()) {
        return offline_mode_error();
    }
    if (!online_.load()) {
        const std::int64_t now = parts_.clock->now_ms();
        const std::int64_t last = last_failure_ms_.load();
        // A clock set back (now before the failure) counts as elapsed, so a clock change
        // cannot keep the launcher offline.
        if (now >= last && now - last < retry_after_failure_ms) {
            return network_error();
        }
    }
    return std::nullopt;
}

// Only a transient failure counts as unreachable. Any other error, such as a page not found, still
// means the server can be reached, so it sets the flag just as success does.
void OfflineAccount::record_outcome(const api::ApiCallError* failure) const {
    const bool reachable = failure == nullptr || !failure->into_core().transient();
    refresh_online(reachable);
    if (failure != nullptr && failure->is<api::ApiCallError::NotSignedIn>()) {
        announce_signed_out();
    }
}

void OfflineAccount::save_page(const std::string& entry, const json::Value& value) const {
    // A page that cannot be saved is still answered.
    (void)cache::write(parts_.cache, entry, value, parts_.clock->now_text());
}

// ---- the five pages ----

template <class T>
std::expected<ipc::Cached<T>, core::CoreError> OfflineAccount::from_cache(
    const std::string& entry) const {
    // A page that is missing and one that can't be read get the same answer. The `true` below
    // marks the page as offline, and its saved time goes with it.
    auto saved = cache::read_page<T>(parts_.cache, entry, parts_.images);
    if (!saved) {
        return std::unexpected(not_cached_error());
    }
    return ipc::Cached<T>{std::move(saved->data), true, std::move(saved->cachedAt)};
}

// Answers a page as JSON text. A fresh answer is written with offline false and no time. Only a
// transient error leads to the saved page; any other goes to the caller, so an old copy can't hide
// a refusal.
template <class T, class Request>
std::expected<std::string, core::CoreError> OfflineAccount::cached_text(const std::string& entry,
                                                                        Request&& request) const {
    auto answer = fetch_and_save(entry, std::forward<Request>(request));
    if (answer) {
        return json::write(ipc::Cached<T>{std::move(*answer), false, std::nullopt});
    }
    if (!answer.error().transient()) {
        return std::unexpected(std::move(answer.error()));
    }
    // The lambda wraps the saved page in the same ipc::Cached as a fresh one, so the reader gets
    // one shape on both paths.
    auto text = cache::read_answer_text<T>(
        parts_.cache, entry, parts_.images, [](cache::SavedPage<T>&& saved) {
            return ipc::Cached<T>{std::move(saved.data), true, std::move(saved.cachedAt)};
        });
    if (!text) {
        return std::unexpected(not_cached_error());
    }
    return std::move(*text);
}

// The session is required before the cache is looked at, so nobody sees personal pages while
// signed out. The person's id is part of the entry, which keeps the pages of two accounts on one
// computer apart.
template <class T, class Request>
std::expected<ipc::Cached<T>, core::CoreError> OfflineAccount::person_page(
    std::string_view key, Request&& request) const {
    auto sub = require_session();
    if (!sub) {
        return std::unexpected(std::move(sub.error()));
    }
    return cached<T>(cache::person_path(*sub, key), std::forward<Request>(request));
}

std::expected<ipc::Cached<api::Me>, core::CoreError> OfflineAccount::me() const {
    return person_page<api::Me>("me", [](const api::ApiClient& c) { return c.me(); });
}

namespace {

// The first page is "games"; the page for cursor "abc" is "games-abc".
std::string store_page_entry(const std::optional<std::string>& cursor) {
    return cache::public_path(cursor ? "games-" + *cursor : std::string("games"));
}

// The lambda keeps a reference to the caller's cursor, so it must not be stored beyond the call it
// is made for.
auto store_page_request(const std::optional<std::string>& cursor) {
    return [&cursor](const api::ApiClient& c) {
        return c.games(api::PageQuery{cursor, std::nullopt});
    };
}

}  // namespace

std::expected<ipc::Cached<api::Page<api::GameSummary>>, core::CoreError>
OfflineAccount::store_games(const std::optional<std::string>& cursor) const {
    return cached<api::Page<api::GameSummary>>(store_page_entry(cursor),
                                               store_page_request(cursor));
}

// Shares its entry and request with store_games(), so both forms refer to the same saved page.
std::expected<std::string, core::CoreError> OfflineAccount::store_games_text(
    const std::optional<std::string>& cursor) const {
    return cached_text<api::Page<api::GameSummary>>(store_page_entry(cursor),
                                                    store_page_request(cursor));
}

std::expected<ipc::Cached<api::GameDetail>, core::CoreError> OfflineAccount::game(
    std::string_view key) const {
    // Checked before the key becomes part of an entry name or a request. A malformed key gets the
    // same answer as a missing game.
    if (!encoding::is_valid_slug(key)) {
        return std::unexpected(not_found());
    }
    return cached<api::GameDetail>(cache::public_path("game-" + std::string(key)),
                                   [key](const api::ApiClient& c) { return c.game(key); });
}

std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> OfflineAccount::news_page(
    std::string_view key, const std::optional<std::string>& cursor) const {
    if (!encoding::is_valid_slug(key)) {
        return std::unexpected(not_found());
    }
    // A later page is always stored under the hash of its name: "news-foo-2" could otherwise be
    // both game foo's page "2" and game foo-2's first page.
    const std::string first = "news-" + std::string(key);
    const std::string entry =
        cursor ? cache::public_hashed_path(first + "-" + *cursor) : cache::public_path(first);
    return cached<api::Page<api::NewsPost>>(entry, [key, &cursor](const api::ApiClient& c) {
        return c.news(key, api::PageQuery{cursor, std::nullopt});
    });
}

std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError> OfflineAccount::library() const {
    return person_page<api::LibraryResponse>("library",
                                             [](const api::ApiClient& c) { return c.library(); });
}

// A claim needs the server and is not answered from the cache. After a success the library is
// fetched again before this returns, so the new game is there offline too. If that second fetch
// fails, the claim still counts as done.
std::expected<api::OwnershipResponse, core::CoreError> OfflineAccount::claim(
    std::string_view key) const {
    if (!encoding::is_valid_slug(key)) {
        return std::unexpected(not_found());
    }
    auto claimed = online_call([key](const api::ApiClient& c) { return c.claim(key); });
    if (claimed) {
        refresh_library_cache();
    }
    return claimed;
}

// Does what it can and reports nothing: with nobody signed in or a failed fetch, the saved library
// stays as it was.
void OfflineAccount::refresh_library_cache() const {
    auto sub = require_session();
    if (!sub) {
        return;
    }
    auto fresh = online_call([](const api::ApiClient& c) { return c.library(); });
    if (fresh) {
        save_page(cache::person_path(*sub, "library"), json::to_value(*fresh));
    }
}

// ---- images ----

void OfflineAccount::prefetch_images(const json::Value& page) const {
    // Images already on disk are left out first, so a page with nothing new posts no job.
    std::vector<std::string> urls;
    for (auto& url : images::collect_urls(page)) {
        if (!images::is_cached(parts_.images, url)) {
            urls.push_back(std::move(url));
        }
    }
    if (urls.empty()) {
        return;
    }
    // The job holds what it needs but not the service, so the service can go while it runs.
    prefetches_->start();
    // The job must be counted before it is posted; otherwise it could finish before its start, and
    // a wait in between would miss it.
    const bool posted = parts_.executor->post([tracker = prefetches_, store = parts_.images,
                                               client = parts_.api, urls = std::move(urls)] {
        images::download(store, *client, urls, [&tracker] { return tracker->stop_requested(); });
        tracker->finish();
    });
    // A job that was not accepted will not run its finish(). Without this call wait_idle() would
    // wait for it forever.
    if (!posted) {
        prefetches_->finish();
    }
}

void OfflineAccount::wait_for_prefetch() const {
    prefetches_->wait_idle();
}

// ---- sign-in and sign-out ----

std::expected<api::Person, core::CoreError> OfflineAccount::sign_in(
    const auth::BrowserOpener& open) const {
    // Refused before a browser opens. gate() is not asked, so a recent failure doesn't hold a
    // sign-in back.
    if (offline_mode_.load()) {
        return std::unexpected(offline_mode_error());
    }
    auto person = parts_.auth->sign_in(open);
    if (!person) {
        return std::unexpected(person.error().into_core());
    }
    // A completed sign-in counts as contact with the server, so an earlier failure doesn't hold
    // back the me() call below.
    refresh_online(true);
    // Needed even after refresh_online(), which publishes only when reachability changes; here the
    // person has changed.
    publish_state();
    (void)me();  // saves the profile for offline use; its outcome does not matter here
    return std::move(*person);
}

std::expected<void, core::CoreError> OfflineAccount::sign_out() const {
    // Read before the sign-out, because afterwards the session no longer tells whose pages to
    // clear.
    const auto person = parts_.auth->current_session();
    auto done = parts_.auth->sign_out();
    // The person's pages are gone before the page hears of the sign-out.
    if (person) {
        (void)cache::clear_person(parts_.cache, person->sub);
    }
    // Published even if the sign-out reported an error, which is returned only after the pages are
    // cleared and the page has been told.
    publish_state();
    if (!done) {
        return std::unexpected(done.error().into_core());
    }
    return {};
}

std::expected<void, core::CoreError> OfflineAccount::store_held_session() const {
    if (auto stored = parts_.auth->store_held_session(); !stored) {
        return std::unexpected(stored.error().into_core());
    }
    return {};
}

// ---- play access ----

std::optional<std::string> OfflineAccount::account_id() const {
    // Being signed out is an ordinary answer here, so it gives nothing where require_session()
    // gives an error.
    auto person = parts_.auth->current_session();
    if (!person) {
        return std::nullopt;
    }
    return std::move(person->sub);
}

// Null in offline mode or while the server counts as unreachable. Unlike gate() it has no time
// limit: after a failure it stays null until something sets online_ again, such as a successful
// ask_server().
std::shared_ptr<const api::ApiClient> OfflineAccount::online_api() const {
    if (offline_mode_.load() || !online_.load()) {
        return nullptr;
    }
    return parts_.api;
}

// Gives a client that uses the tokens of the named account only. Whether that account is still the
// one signed in is not checked here but when a token is read, so a change of account after this
// call is noticed too.
std::shared_ptr<const api::ApiClient> OfflineAccount::online_api_as(
    const std::optional<std::string>& account) const {
    if (!account || !online_api()) {
        return nullptr;
    }
    // The sign-in service tells whose token it holds in the same look that reads it.
    return parts_.api->with_tokens(std::make_shared<api::AccountTokens>(parts_.auth, *account));
}

}  // namespace offline
