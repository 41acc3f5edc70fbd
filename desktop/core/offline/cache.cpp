/*
 * Keeps JSON pages as one file each below a root folder, in a `public` area or in one area per
 * person under `people`. Path functions turn keys into relative names, and reading and writing
 * take such names and add the root and ".json". A page is stored as an Entry, its data with a
 * cachedAt text; an absent, unreadable or unparsable file reads as nothing.
 */
#include "offline/cache.h"

#include <utility>

#include "contracts/encoding.h"
#include "files/fsutil.h"

namespace offline::cache {

namespace fs = std::filesystem;

PageCache root(fs::path folder) {
    return PageCache{std::move(folder)};
}

std::string safe_name(std::string_view key) {
    // A slug stays readable as the file name; any other key, such as "games-a_b" or an empty one,
    // contributes only its hash.
    if (encoding::is_valid_slug(key)) {
        return std::string(key);
    }
    return encoding::sha256_hex(encoding::as_bytes(key));
}

// person_path and clear_person both build on this, so clearing reaches the very folder the pages
// were written to.
std::string person_folder(std::string_view sub) {
    return encoding::sha256_hex(encoding::as_bytes(sub));
}

std::string person_path(std::string_view sub, std::string_view key) {
    return "people/" + person_folder(sub) + "/" + safe_name(key);
}

std::string public_path(std::string_view key) {
    return "public/" + safe_name(key);
}

std::string public_hashed_path(std::string_view key) {
    return "public/" + encoding::sha256_hex(encoding::as_bytes(key));
}

fs::path file_of(const PageCache& cache, std::string_view name) {
    return cache.folder / (std::string(name) + ".json");
}

std::optional<std::string> read_text(const PageCache& cache, std::string_view name) {
    auto text = fsutil::read_bytes(file_of(cache, name), max_page_file_bytes);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

std::optional<Entry> read(const PageCache& cache, std::string_view name) {
    auto text = read_text(cache, name);
    if (!text) {
        return std::nullopt;
    }
    auto entry = Entry::deserialize(*text);
    if (!entry) {
        return std::nullopt;
    }
    return std::move(*entry);
}

std::expected<void, std::error_code> write(const PageCache& cache, std::string_view name,
                                           const json::Value& data, std::string_view cached_at) {
    const fs::path file = file_of(cache, name);
    std::error_code ec;
    // The area may not exist yet, on a first write or after clear_person removed it.
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return fsutil::write_atomic(file, Entry::serialize(cached_at, data));
}

std::expected<void, std::error_code> clear_person(const PageCache& cache, std::string_view sub) {
    // remove_all removes a link itself and never what it points to.
    std::error_code ec;
    fs::remove_all(cache.folder / "people" / person_folder(sub), ec);
    // A person with nothing saved counts as cleared.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(ec);
    }
    return {};
}

}  // namespace offline::cache
