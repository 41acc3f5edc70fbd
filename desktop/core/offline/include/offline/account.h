// OfflineAccount: the account service through which the account commands and the play service
// reach the server. It holds the sign-in service and the API client built from the account
// settings, knows whether offline mode is on and whether the server answered lately (the online
// gate), serves the profile, store, game, news and library pages fresh or from the offline page
// cache with cached images inlined, claims games, and prefetches the images of fresh pages in
// the background. Every operation blocks its caller's thread and may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "account_access/play_access.h"
#include "account_source/account_chunk_source.h"
#include "api/client.h"
#include "auth/auth.h"
#include "auth/clock.h"
#include "auth/token_store.h"
#include "common/core_error.h"
#include "common/executor.h"
#include "ipc/events.h"
#include "ipc/results.h"
#include "json/codec.h"
#include "net/sleeper.h"
#include "offline/account_options.h"
#include "offline/cache.h"
#include "offline/images.h"
#include "offline/state_publisher.h"
#include "settings/account_settings.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace offline {

// The shared errors of offline operation; all three are transient.
core::CoreError offline_mode_error();
core::CoreError network_error();
core::CoreError not_cached_error();

// How long the gate keeps requests back after the server failed to answer.
inline constexpr std::int64_t retry_after_failure_ms = 30'000;

class OfflineAccount final : public play::PlayAccess, public api::ApiAccount {
  public:
    // What the start-up assembles (account::create); tests may assemble their own.
    struct Parts {
        std::shared_ptr<auth::Auth> auth;
        std::shared_ptr<api::ApiClient> api;
        std::shared_ptr<ipc::EventSink> events;
        std::shared_ptr<const auth::clock::Clock> clock;
        std::shared_ptr<settings::SettingsStore> settings;
        cache::PageCache cache;
        images::ImageStore images;
        std::string device_id;
        bool offline_mode = false;
        std::shared_ptr<core::Executor> executor;
        bool owns_executor = false;
        SettingsUpdate update_settings = {};  // empty: through `settings`, announced here
    };
    explicit OfflineAccount(Parts parts);
    // Asks running prefetches to stop and waits for them.
    ~OfflineAccount() override;
    OfflineAccount(const OfflineAccount&) = delete;
    OfflineAccount& operator=(const OfflineAccount&) = delete;

    // ---- account state ----
    // Emits "account:state" for whoever is signed in now. When another thread is publishing
    // at that moment, that thread sends the event, after its own, and this returns at once.
    void publish_state() const;
    // A caller found nobody signed in (a request refused for it, or a refresh that dropped the
    // session): publishes the account state unless the last one published said signed out.
    void announce_signed_out() const;
    // Records the outcome of a server contact; a change of the online flag is published.
    void refresh_online(bool reachable) const;
    // The signed-in person's `sub`, or "not-signed-in".
    std::expected<std::string, core::CoreError> require_session() const;
    ipc::AccountStatus status() const;
    // The player asked to try again: while the server is held unreachable and offline mode is
    // off, one request is sent now, whatever the gate's wait, and its outcome recorded. Signed
    // out, no page the player sees asks the server, so nothing else would find it back.
    void ask_server() const;
    // Stores the choice in settings.json, then switches; "settings" when it cannot be saved,
    // and then nothing changes.
    std::expected<ipc::AccountStatus, core::CoreError> set_offline_mode(bool on) const;

    bool offline_mode() const { return offline_mode_.load(); }
    bool online() const { return online_.load(); }
    std::int64_t last_failure_ms() const { return last_failure_ms_.load(); }

    // ---- the guarded server call and the cached fetch ----
    // The gate, the request on the API client, the outcome recorded.
    template <class Request>
    auto online_call(Request&& request) const
        -> std::expected<typename std::invoke_result_t<Request&, const api::ApiClient&>::value_type,
                         core::CoreError>;

    // The guarded call; a fresh answer is saved under `entry` and its images prefetched; a
    // transient failure is answered from the saved page, else "offline-not-cached".
    template <class T, class Request>
    std::expected<ipc::Cached<T>, core::CoreError> cached(const std::string& entry,
                                                          Request&& request) const;

    std::expected<ipc::Cached<api::Me>, core::CoreError> me() const;
    std::expected<ipc::Cached<api::Page<api::GameSummary>>, core::CoreError> store_games(
        const std::optional<std::string>& cursor) const;
    // store_games's answer as the JSON text the page receives; served offline, each image is
    // written once, straight into the text.
    std::expected<std::string, core::CoreError> store_games_text(
        const std::optional<std::string>& cursor) const;
    std::expected<ipc::Cached<api::GameDetail>, core::CoreError> game(std::string_view key) const;
    std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> news_page(
        std::string_view key, const std::optional<std::string>& cursor) const;
    std::expected<ipc::Cached<api::LibraryResponse>, core::CoreError> library() const override;
    // Never from the cache; a success refreshes the saved library before it is answered.
    std::expected<api::OwnershipResponse, core::CoreError> claim(std::string_view key) const;
    void refresh_library_cache() const;

    // ---- images ----
    // Starts one background download of the page's images not cached yet; returns at once.
    void prefetch_images(const json::Value& page) const;
    // Blocks until every prefetch started so far has ended.
    void wait_for_prefetch() const;

    // ---- sign-in and sign-out as the account commands run them ----
    std::expected<api::Person, core::CoreError> sign_in(const auth::BrowserOpener& open) const;
    // Signed out afterwards even when the stored session could not be deleted ("token-store").
    std::expected<void, core::CoreError> sign_out() const;
    // At exit: stores a refreshed session the token store has not taken yet (a full disk), so
    // the next start is still signed in; "token-store" when it still cannot be stored.
    std::expected<void, core::CoreError> store_held_session() const;

    // ---- the play service's account access ----
    std::string device_id() const override { return parts_.device_id; }
    std::optional<std::string> account_id() const override;
    std::shared_ptr<const api::ApiClient> online_api() const override;
    std::shared_ptr<const api::ApiClient> online_api_as(
        const std::optional<std::string>& account) const override;
    std::expected<ipc::Cached<api::GameDetail>, core::CoreError> game_detail(
        std::string_view slug) const override {
        return game(slug);
    }
    std::expected<ipc::Cached<api::Page<api::NewsPost>>, core::CoreError> news(
        std::string_view slug) const override {
        return news_page(slug, std::nullopt);
    }

    // ---- the download engine's account ----
    const api::ApiClient& api_client() const override { return *parts_.api; }

    auth::Auth& auth() const { return *parts_.auth; }
    const std::shared_ptr<api::ApiClient>& api() const { return parts_.api; }
    const cache::PageCache& page_cache() const { return parts_.cache; }
    const images::ImageStore& image_store() const { return parts_.images; }
    const auth::clock::Clock& clock() const { return *parts_.clock; }
    const std::shared_ptr<settings::SettingsStore>& settings_store() const {
        return parts_.settings;
    }

  private:
    // Why no request may be sent now, if so.
    std::optional<core::CoreError> gate() const;
    // The online flag after a request; "not signed in" is announced.
    void record_outcome(const api::ApiCallError* failure) const;
    void emit(ipc::AppEvent event) const;
    void save_page(const std::string& entry, const json::Value& value) const;
    // The guarded call; a fresh answer is saved under `entry` and its images prefetched.
    template <class Request>
    auto fetch_and_save(const std::string& entry, Request&& request) const;

    // The saved page with its cached images, or "offline-not-cached". Defined in account.cpp,
    // beside the pages it serves: it needs the record codec's definitions.
    template <class T>
    std::expected<ipc::Cached<T>, core::CoreError> from_cache(const std::string& entry) const;
    // cached<T>'s answer as its JSON text, a saved page's images written once into it.
    // Defined in account.cpp, as from_cache.
    template <class T, class Request>
    std::expected<std::string, core::CoreError> cached_text(const std::string& entry,
                                                            Request&& request) const;
    // The cached fetch of a page in the signed-in person's area; "not-signed-in" without one.
    template <class T, class Request>
    std::expected<ipc::Cached<T>, core::CoreError> person_page(std::string_view key,
                                                               Request&& request) const;

    Parts parts_;  // offline_mode holds the start value only
    std::shared_ptr<core::JobTracker> prefetches_ = std::make_shared<core::JobTracker>();

    mutable std::atomic<bool> offline_mode_;
    mutable std::atomic<bool> online_ = true;
    mutable std::atomic<std::int64_t> last_failure_ms_ = 0;
    mutable StatePublisher publisher_;
};

namespace account {

// Assembles the account service from the data folder's settings.json, without requests or
// events. "device-id" when the device id cannot be stored; the API client's error when the
// API address is not usable.
std::expected<std::shared_ptr<OfflineAccount>, core::CoreError> create(
    const std::filesystem::path& data_dir, std::shared_ptr<ipc::EventSink> events,
    AccountOptions options = {});

// The account settings kept under "account"; the defaults when absent or unreadable.
settings::AccountSettings load_settings(const settings::Settings& settings);
// Stores the six keys under "account", replacing what was there.
void save_settings(const settings::AccountSettings& account, settings::Settings& settings);
settings::AccountSettings default_settings();

// imageCacheMib as bytes, saturating.
std::uint64_t image_budget(std::uint64_t mib);
// The address with every trailing "/" removed.
std::string api_base(std::string_view api_url);

}  // namespace account

// ---- templates ----

template <class Request>
auto OfflineAccount::online_call(Request&& request) const
    -> std::expected<typename std::invoke_result_t<Request&, const api::ApiClient&>::value_type,
                     core::CoreError> {
    if (auto refused = gate()) {
        return std::unexpected(std::move(*refused));
    }
    auto answer = std::invoke(request, static_cast<const api::ApiClient&>(*parts_.api));
    record_outcome(answer ? nullptr : &answer.error());
    if (!answer) {
        return std::unexpected(answer.error().into_core());
    }
    return std::move(*answer);
}

template <class Request>
auto OfflineAccount::fetch_and_save(const std::string& entry, Request&& request) const {
    auto answer = online_call(std::forward<Request>(request));
    if (answer) {
        const json::Value value = json::to_value(*answer);
        save_page(entry, value);
        prefetch_images(value);
    }
    return answer;
}

template <class T, class Request>
std::expected<ipc::Cached<T>, core::CoreError> OfflineAccount::cached(const std::string& entry,
                                                                      Request&& request) const {
    auto answer = fetch_and_save(entry, std::forward<Request>(request));
    if (answer) {
        return ipc::Cached<T>{std::move(*answer), false, std::nullopt};
    }
    if (!answer.error().transient()) {
        return std::unexpected(std::move(answer.error()));
    }
    return from_cache<T>(entry);
}

}  // namespace offline
