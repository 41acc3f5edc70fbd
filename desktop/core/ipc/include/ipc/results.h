// Command answers: the result records the command plugins write as compact JSON, every key
// present and an absent value as null. The library folders, installed games and running games
// are written as their owning modules declare them (library_dirs, install, play).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contracts/enums.h"
#include "ipc/command_error.h"
#include "ipc/save_conflict.h"
#include "ipc/tagged.h"
#include "ipc/update_records.h"
#include "json/enumeration.h"
#include "json/record.h"
#include "wire/user.h"

namespace ipc {

// A server answer, fresh or from the offline cache.
template <class T>
struct Cached {
    // `T` needs a JSON codec of its own; its value is nested under the `data` key and not merged
    // with the keys beside it.
    T data;
    // Nothing in the type ties this to `cachedAt`, so the code that fills the struct sets both:
    // true with a time for a cached copy, false with an empty time for a fresh answer.
    bool offline = false;
    std::optional<std::string> cachedAt;  // when the cached copy was saved; null when fresh
    bool operator==(const Cached&) const = default;
};

// One news entry. Ids and times are plain text here, so no format is checked when an entry is
// built or written.
struct NewsItem {
    std::string id;
    std::string gameId;
    std::string title;
    // Goes out as it stands, markup included: `**new**` reaches the page as `**new**`, and turning
    // it into formatted text is left to the reader of the answer.
    std::string bodyMd;
    std::optional<std::string> publishedAt;
    bool read = false;
    bool operator==(const NewsItem&) const = default;
};

// Carries the same offline mark and time as `Cached`, but beside `items`, so the answer is one
// flat object without a `data` level.
struct NewsList {
    std::vector<NewsItem> items;
    // Filled in by the builder of the list and not derived from `items`, so a change to an item's
    // `read` does not alter it.
    std::uint64_t unread = 0;
    bool offline = false;
    std::optional<std::string> cachedAt;
    bool operator==(const NewsList&) const = default;
};

// The order counts: the text list in the `json::enumeration` below is matched to these by
// position, so a new kind goes in the same place in both.
enum class TokenStoreKind { keychain, encrypted_file, memory };

// The default value describes a signed-out, unconnected launcher with tokens in memory. The flags
// are independent fields: an answer may say `signedIn` false and still have `online` and
// `serverReachable` true.
struct AccountStatus {
    bool signedIn = false;
    std::optional<api::Person> person;  // null when nobody is signed in
    bool online = false;
    bool offlineMode = false;
    bool serverReachable = false;
    TokenStoreKind tokenStore = TokenStoreKind::memory;
    std::string issuer;
    std::string deviceId;
    bool operator==(const AccountStatus&) const = default;
};

// A backup as named in sync outcomes. Those hold it as an optional, because a download or a
// kept-both result can come without one.
struct Backup {
    std::string id;
    std::string createdAt;
    std::string reason;
    std::uint64_t size = 0;
    bool operator==(const Backup&) const = default;
};

// The result of one cloud-save sync; the first key `kind` names the variant.
struct SyncDisabled {
    // An empty member that holds no data: its text is part of its type, so a default-built
    // SyncDisabled is already complete and is written as {"kind":"disabled"}.
    Tag<"disabled"> kind;
    bool operator==(const SyncDisabled&) const = default;
};
struct SyncOffline {
    Tag<"offline"> kind;
    bool operator==(const SyncOffline&) const = default;
};
struct SyncUpToDate {
    Tag<"up-to-date"> kind;
    bool operator==(const SyncUpToDate&) const = default;
};
// Without a backup the `backup` key stays and is written as null, so a reader can rely on finding
// it.
struct SyncDownloaded {
    Tag<"downloaded"> kind;
    std::string revisionId;
    std::optional<Backup> backup;
    bool operator==(const SyncDownloaded&) const = default;
};
struct SyncUploaded {
    Tag<"uploaded"> kind;
    std::string revisionId;
    bool operator==(const SyncUploaded&) const = default;
};
struct SyncQueued {
    Tag<"queued"> kind;
    bool operator==(const SyncQueued&) const = default;
};
// Holds the same conflict record as the "play:save-conflict" event, so the page can handle both
// with one shape.
struct SyncConflict {
    Tag<"conflict"> kind;
    SaveConflictInfo conflict;
    bool operator==(const SyncConflict&) const = default;
};
struct SyncKeptBoth {
    Tag<"kept-both"> kind;
    std::string localSlot;
    // Both revision ids are strings side by side, so swapping them in a braced initializer still
    // compiles. The order is slot, local revision, then the other revision: "default-pc", "r5",
    // "r2".
    std::string localRevisionId;
    std::string revisionId;
    std::optional<Backup> backup;
    bool operator==(const SyncKeptBoth&) const = default;
};

using SyncOutcome = std::variant<SyncDisabled, SyncOffline, SyncUpToDate, SyncDownloaded,
                                 SyncUploaded, SyncQueued, SyncConflict, SyncKeptBoth>;

// Answer to a launch. The session id and offline flag are plain values; what happened to the saves
// and to the recording of playtime is told in optional members, so trouble there does not take the
// place of the session id.
struct LaunchResult {
    std::string sessionId;
    bool offline = false;
    std::optional<SyncOutcome> saves;  // the sync before the launch
    // Independent of `saves`: an outcome and an error may both be set, for example an offline
    // outcome together with an "offline-mode" error.
    std::optional<CommandError> savesError;
    // Said only when the running session could not be recorded (it is held until it can be).
    std::optional<CommandError> playtimeError;
    bool operator==(const LaunchResult&) const = default;
};

}  // namespace ipc

// Covers every `T` with one declaration. The record name is "Cached" whatever `T` is, so it does
// not tell two instances apart.
template <class T>
inline constexpr auto json::record<ipc::Cached<T>> =
    json::Record{"Cached", json::required("data", &ipc::Cached<T>::data),
                 json::required("offline", &ipc::Cached<T>::offline),
                 json::optional("cachedAt", &ipc::Cached<T>::cachedAt)};

// Keys are written in the order listed here, which matches the struct. Reordering them changes the
// JSON text, which the tests compare as a whole.
template <>
inline constexpr auto json::record<ipc::NewsItem> =
    json::Record{"NewsItem",
                 json::required("id", &ipc::NewsItem::id),
                 json::required("gameId", &ipc::NewsItem::gameId),
                 json::required("title", &ipc::NewsItem::title),
                 json::required("bodyMd", &ipc::NewsItem::bodyMd),
                 json::optional("publishedAt", &ipc::NewsItem::publishedAt),
                 json::required("read", &ipc::NewsItem::read)};

// An empty `cachedAt` is written as null because the field is declared without json::omit_none.
template <>
inline constexpr auto json::record<ipc::NewsList> =
    json::Record{"NewsList", json::required("items", &ipc::NewsList::items),
                 json::required("unread", &ipc::NewsList::unread),
                 json::required("offline", &ipc::NewsList::offline),
                 json::optional("cachedAt", &ipc::NewsList::cachedAt)};

// Texts stand in enumerator order: `encrypted_file` is second and so becomes "encrypted-file",
// with a hyphen where the enumerator has an underscore.
template <>
inline constexpr auto json::enumeration<ipc::TokenStoreKind> =
    json::closed_enum<ipc::TokenStoreKind>("TokenStoreKind",
                                           {"keychain", "encrypted-file", "memory"});

// `person` is the one key here that may be null; the others have a value even when nobody is
// signed in.
template <>
inline constexpr auto json::record<ipc::AccountStatus> =
    json::Record{"AccountStatus",
                 json::required("signedIn", &ipc::AccountStatus::signedIn),
                 json::optional("person", &ipc::AccountStatus::person),
                 json::required("online", &ipc::AccountStatus::online),
                 json::required("offlineMode", &ipc::AccountStatus::offlineMode),
                 json::required("serverReachable", &ipc::AccountStatus::serverReachable),
                 json::required("tokenStore", &ipc::AccountStatus::tokenStore),
                 json::required("issuer", &ipc::AccountStatus::issuer),
                 json::required("deviceId", &ipc::AccountStatus::deviceId)};

template <>
inline constexpr auto json::record<ipc::Backup> = json::Record{
    "Backup", json::required("id", &ipc::Backup::id),
    json::required("createdAt", &ipc::Backup::createdAt),
    json::required("reason", &ipc::Backup::reason), json::required("size", &ipc::Backup::size)};

// In this and the following sync records `kind` must stay the first field: tag_field takes field 0
// of the record, and both the shared key and the variant's text are read from it.
template <>
inline constexpr auto json::record<ipc::SyncDisabled> =
    json::Record{"SyncDisabled", json::required("kind", &ipc::SyncDisabled::kind)};
template <>
inline constexpr auto json::record<ipc::SyncOffline> =
    json::Record{"SyncOffline", json::required("kind", &ipc::SyncOffline::kind)};
template <>
inline constexpr auto json::record<ipc::SyncUpToDate> =
    json::Record{"SyncUpToDate", json::required("kind", &ipc::SyncUpToDate::kind)};
template <>
inline constexpr auto json::record<ipc::SyncDownloaded> =
    json::Record{"SyncDownloaded", json::required("kind", &ipc::SyncDownloaded::kind),
                 json::required("revisionId", &ipc::SyncDownloaded::revisionId),
                 json::optional("backup", &ipc::SyncDownloaded::backup)};
template <>
inline constexpr auto json::record<ipc::SyncUploaded> =
    json::Record{"SyncUploaded", json::required("kind", &ipc::SyncUploaded::kind),
                 json::required("revisionId", &ipc::SyncUploaded::revisionId)};
template <>
inline constexpr auto json::record<ipc::SyncQueued> =
    json::Record{"SyncQueued", json::required("kind", &ipc::SyncQueued::kind)};
template <>
inline constexpr auto json::record<ipc::SyncConflict> =
    json::Record{"SyncConflict", json::required("kind", &ipc::SyncConflict::kind),
                 json::required("conflict", &ipc::SyncConflict::conflict)};
// `localSlot` and `localRevisionId` come before `revisionId`, as in the struct.
template <>
inline constexpr auto json::record<ipc::SyncKeptBoth> =
    json::Record{"SyncKeptBoth",
                 json::required("kind", &ipc::SyncKeptBoth::kind),
                 json::required("localSlot", &ipc::SyncKeptBoth::localSlot),
                 json::required("localRevisionId", &ipc::SyncKeptBoth::localRevisionId),
                 json::required("revisionId", &ipc::SyncKeptBoth::revisionId),
                 json::optional("backup", &ipc::SyncKeptBoth::backup)};

// Takes the key from SyncDisabled, the first alternative, and refuses to compile if another one
// uses a different key. Reading looks up `kind` wherever it stands in the object and compares it
// with the eight texts: "uploaded" selects SyncUploaded, whose codec then reads the whole object,
// while an unlisted text fails with an unknown-variant error. A new outcome needs its struct, its
// record and a place in the variant.
template <>
struct json::Codec<ipc::SyncOutcome> : ipc::TaggedCodec<ipc::SyncOutcome, "SyncOutcome"> {};

// json::omit_none on `playtimeError` drops that key when it is empty, whereas an empty `saves` or
// `savesError` is written as null.
template <>
inline constexpr auto json::record<ipc::LaunchResult> = json::Record{
    "LaunchResult",
    json::required("sessionId", &ipc::LaunchResult::sessionId),
    json::required("offline", &ipc::LaunchResult::offline),
    json::optional("saves", &ipc::LaunchResult::saves),
    json::optional("savesError", &ipc::LaunchResult::savesError),
    json::optional("playtimeError", &ipc::LaunchResult::playtimeError, json::omit_none)};

// Each record's codec is compiled once: the news and account answers in account_results.cpp,
// the sync outcomes and the launch result in sync_outcome.cpp. The update answers are declared
// in update_records.h.
extern template struct json::RecordCodec<ipc::NewsItem>;
extern template struct json::RecordCodec<ipc::NewsList>;
extern template struct json::RecordCodec<ipc::AccountStatus>;
extern template struct json::RecordCodec<ipc::Cached<json::Value>>;
extern template struct json::RecordCodec<ipc::Backup>;
extern template struct json::RecordCodec<ipc::SyncDisabled>;
extern template struct json::RecordCodec<ipc::SyncOffline>;
extern template struct json::RecordCodec<ipc::SyncUpToDate>;
extern template struct json::RecordCodec<ipc::SyncDownloaded>;
extern template struct json::RecordCodec<ipc::SyncUploaded>;
extern template struct json::RecordCodec<ipc::SyncQueued>;
extern template struct json::RecordCodec<ipc::SyncConflict>;
extern template struct json::RecordCodec<ipc::SyncKeptBoth>;
// A new record needs this declaration and the matching `template struct` line in a source file;
// with the declaration alone, using its codec can fail at link time.
extern template struct json::RecordCodec<ipc::LaunchResult>;
