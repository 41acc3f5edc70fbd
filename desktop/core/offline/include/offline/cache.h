// The offline page cache: the last fresh answer of each server page as one small compact JSON
// file ({"cachedAt":…,"data":…}), in a public area and one private area per signed-in person
// (named by the SHA-256 of the person's `sub`). Reading never fails: any problem reads as
// "not saved".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "json/value.h"
#include "offline/cache_entry.h"

namespace offline::cache {

// A page file is small; anything longer than this is not one of ours.
inline constexpr std::uintmax_t max_page_file_bytes = 64ull * 1024 * 1024;

struct PageCache {
    std::filesystem::path folder;
};

// The page cache of a cache folder; touches no file.
PageCache root(std::filesystem::path folder);

// The key itself when it is a valid slug, else its SHA-256 as 64 hexadecimal digits.
std::string safe_name(std::string_view key);
// The folder name of a person's area: always the SHA-256 of the `sub`.
std::string person_folder(std::string_view sub);

// "people/{sha256(sub)}/{safe name}" and "public/{safe name}".
std::string person_path(std::string_view sub, std::string_view key);
std::string public_path(std::string_view key);
// "public/{sha256(key)}" whatever the key looks like: for keys built from two parts (a key and
// a cursor), whose joined text could otherwise equal another page's plain name.
std::string public_hashed_path(std::string_view key);

// The file of an entry name: the cache folder / name + ".json".
std::filesystem::path file_of(const PageCache& cache, std::string_view name);

// The text of an entry's file, bounded; nothing when it cannot be read.
std::optional<std::string> read_text(const PageCache& cache, std::string_view name);
std::optional<Entry> read(const PageCache& cache, std::string_view name);
std::expected<void, std::error_code> write(const PageCache& cache, std::string_view name,
                                           const json::Value& data, std::string_view cached_at);
// Removes the person's area; a missing area is success. A link in its place is removed, never
// followed.
std::expected<void, std::error_code> clear_person(const PageCache& cache, std::string_view sub);

}  // namespace offline::cache
