// Game news: per game the last news list fetched from the server (so news shows offline) and
// the ids of the posts the player has read, in the folder "news" of the data folder, both as
// compact JSON. Every read-modify-write of the folder happens under the store's one mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_access/play_access.h"
#include "auth/clock.h"
#include "common/core_error.h"
#include "ipc/results.h"
#include "news/cached_news.h"
#include "wire/news.h"

namespace news {

// Game slug to the ids of its read posts, oldest first; written with the keys sorted.
using ReadMarkers = std::map<std::string, std::vector<std::string>>;

inline constexpr std::size_t max_read_ids = 500;  // per game; the oldest go first
inline constexpr std::size_t max_id_bytes = 64;   // longer ids are never stored
inline constexpr std::string_view read_file_name = "read.json";

class NewsStore {
  public:
    explicit NewsStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
    const std::filesystem::path& dir() const { return dir_; }
    std::mutex& mutex() const { return mutex_; }

  private:
    std::filesystem::path dir_;
    mutable std::mutex mutex_;
};

// Empty when read.json is missing or damaged.
ReadMarkers read_markers(const std::filesystem::path& dir);
// The game's saved copy; nothing when missing or damaged.
std::optional<CachedNews> read_cache(const std::filesystem::path& dir, std::string_view slug);
// Writes "{slug}.json"; the "io" error when it cannot be written.
std::expected<void, core::CoreError> write_cache(const std::filesystem::path& dir,
                                                 std::string_view slug,
                                                 const std::vector<api::NewsPost>& posts,
                                                 std::string_view fetched_at);
// The posts marked read or unread from the read markers.
ipc::NewsList list(const std::filesystem::path& dir, std::string_view slug,
                   const std::vector<api::NewsPost>& posts, bool offline,
                   std::optional<std::string> cached_at);

// The play plugin's news answer: fresh posts are saved; when the server cannot be reached the
// saved copy is shown ("not-cached" without one).
std::expected<ipc::NewsList, core::CoreError> news(const NewsStore& store,
                                                   const auth::clock::Clock& clock,
                                                   const play::PlayAccess& access,
                                                   std::string_view slug);

// Marks the given ids (all saved posts when absent) as read; the saved posts still unread.
std::expected<std::uint64_t, core::CoreError> mark_read(
    const NewsStore& store, std::string_view slug,
    const std::optional<std::vector<std::string>>& ids);

}  // namespace news
