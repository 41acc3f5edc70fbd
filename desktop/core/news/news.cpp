/*
 * Keeps each game's posts and the player's read marks in JSON files and builds the news list from
 * them. A fetch runs first, without the lock; under the store's mutex a fresh page is then saved
 * and marked from the read markers. mark_read() changes the markers under the same mutex, so its
 * read and write can't interleave with another call's. The functions that take a folder rather
 * than the store don't lock, and the mutex isn't recursive, so a caller that needs them in step
 * must hold it already.
 */
#include "news/news.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/failures.h"
#include "contracts/encoding.h"
#include "files/fsutil.h"
#include "json/json.h"
#include "news/failures.h"

namespace news {

namespace fs = std::filesystem;

namespace {

// News files are small; anything longer is not one of ours.
constexpr std::uint64_t max_file_bytes = 64ull * 1024 * 1024;

core::CoreError no_such_game() {
    return core::CoreError::from(core::failures::no_such_game);
}

core::CoreError never_fetched() {
    return core::CoreError::from(failures::never_fetched);
}

fs::path copy_file(const fs::path& dir, std::string_view slug) {
    return dir / (std::string(slug) + ".json");
}

// Makes the folder on demand, so the first write needs no preparation. A failure at either step
// comes back as an I/O error.
std::expected<void, core::CoreError> write_file(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return std::unexpected(core::CoreError::from_io(ec));
    }
    if (auto written = fsutil::write_atomic(file, bytes); !written) {
        return std::unexpected(core::CoreError::from_io(written.error()));
    }
    return {};
}

}  // namespace

// A failed read and a failed parse end alike in an empty map, so callers have no error to handle
// and simply see every post as unread.
ReadMarkers read_markers(const fs::path& dir) {
    auto text = fsutil::read_bytes(dir / read_file_name, max_file_bytes);
    if (!text) {
        return {};
    }
    auto markers = json::read<ReadMarkers>(*text);
    return markers ? std::move(*markers) : ReadMarkers{};
}

std::optional<CachedNews> read_cache(const fs::path& dir, std::string_view slug) {
    auto text = fsutil::read_bytes(copy_file(dir, slug), max_file_bytes);
    if (!text) {
        return std::nullopt;
    }
    auto copy = CachedNews::deserialize(*text);
    if (!copy) {
        return std::nullopt;
    }
    return std::move(*copy);
}

std::expected<void, core::CoreError> write_cache(const fs::path& dir, std::string_view slug,
                                                 const std::vector<api::NewsPost>& posts,
                                                 std::string_view fetched_at) {
    return write_file(copy_file(dir, slug), CachedNews::serialize(posts, fetched_at));
}

// Keeps the order of the posts and counts the unread ones on the way: posts a, b and c with only b
// marked give unread 2.
ipc::NewsList list(const fs::path& dir, std::string_view slug,
                   const std::vector<api::NewsPost>& posts, bool offline,
                   std::optional<std::string> cached_at) {
    const ReadMarkers markers = read_markers(dir);
    // A set, so each post costs one lookup instead of a scan through the game's ids. Without an
    // entry for the game it stays empty.
    std::set<std::string, std::less<>> read;
    if (auto found = markers.find(std::string(slug)); found != markers.end()) {
        read.insert(found->second.begin(), found->second.end());
    }
    ipc::NewsList out;
    out.items.reserve(posts.size());
    for (const auto& post : posts) {
        const bool is_read = read.contains(post.id);
        out.items.push_back(ipc::NewsItem{post.id, post.gameId, post.title, post.bodyMd,
                                          post.publishedAt, is_read});
        out.unread += is_read ? 0 : 1;
    }
    out.offline = offline;
    out.cachedAt = std::move(cached_at);
    return out;
}

std::expected<ipc::NewsList, core::CoreError> news(const NewsStore& store,
                                                   const auth::clock::Clock& clock,
                                                   const play::PlayAccess& access,
                                                   std::string_view slug) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    // Taken before the request, so neither a slow answer nor the wait for the lock makes the copy
    // look newer.
    const std::string fetched_at = clock.now_text();
    auto page = access.news(slug);  // before the lock: it may wait on the network

    std::lock_guard lock(store.mutex());
    // Only an answer straight from the server replaces the copy. If saving fails, the call fails
    // too, although the posts are at hand.
    if (page && !page->offline) {
        if (auto written = write_cache(store.dir(), slug, page->data.items, fetched_at); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return list(store.dir(), slug, page->data.items, false, std::nullopt);
    }
    // A lasting error is passed on even when a copy exists; only transient ones fall through to
    // the copy.
    if (!page && !page.error().transient()) {
        return std::unexpected(std::move(page.error()));
    }
    // Our own copy goes before an offline page, which serves only when there is no readable copy.
    if (auto copy = read_cache(store.dir(), slug)) {
        return list(store.dir(), slug, copy->posts, true, std::move(copy->fetchedAt));
    }
    if (page) {
        return list(store.dir(), slug, page->data.items, true, page->cachedAt);
    }
    return std::unexpected(never_fetched());
}

std::expected<std::uint64_t, core::CoreError> mark_read(
    const NewsStore& store, std::string_view slug,
    const std::optional<std::vector<std::string>>& ids) {
    if (!encoding::is_valid_slug(slug)) {
        return std::unexpected(no_such_game());
    }
    std::lock_guard lock(store.mutex());
    std::vector<std::string> known;
    if (auto copy = read_cache(store.dir(), slug)) {
        for (auto& post : copy->posts) {
            known.push_back(std::move(post.id));
        }
    }
    std::vector<std::string> to_add;
    // Absent ids mean all saved posts, while an empty list means none. `known` is copied, not
    // moved, because the count below needs it.
    if (!ids) {
        to_add = known;
    } else {
        std::copy_if(ids->begin(), ids->end(), std::back_inserter(to_add),
                     [](const std::string& id) { return id.size() <= max_id_bytes; });
    }

    ReadMarkers markers = read_markers(store.dir());
    auto& read = markers[std::string(slug)];
    // An id already present keeps its place, so marking it again doesn't make it newer. The search
    // covers ids just added, so repeats within one call are dropped too.
    for (auto& id : to_add) {
        if (std::find(read.begin(), read.end(), id) == read.end()) {
            read.push_back(std::move(id));
        }
    }
    if (read.size() > max_read_ids) {
        read.erase(read.begin(), read.end() - static_cast<std::ptrdiff_t>(max_read_ids));
    }
    // Counted after the trimming, so a saved post whose id has just fallen out is unread again.
    const std::set<std::string, std::less<>> read_set(read.begin(), read.end());
    const auto unread = static_cast<std::uint64_t>(std::count_if(
        known.begin(), known.end(), [&](const std::string& id) { return !read_set.contains(id); }));

    if (auto written = write_file(store.dir() / read_file_name, json::write(markers)); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return unread;
}

}  // namespace news
