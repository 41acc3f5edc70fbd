// A saved page read for an answer served offline: the record of its data with every cached
// image inlined as a data: URL. Read straight from the text where it can be, through a value
// otherwise; both give the same answer. Includes the record codec's definitions: for the few
// files that read saved pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record_codec.h"
#include "json/utf8.h"
#include "offline/cache.h"
#include "offline/images.h"

namespace offline::cache {

// An entry's file read with its data as the record T.
template <class T>
struct SavedPage {
    std::string cachedAt;
    T data;
};

}  // namespace offline::cache

namespace json {

template <class T>
inline constexpr auto record<offline::cache::SavedPage<T>> =
    Record{"Entry", required("cachedAt", &offline::cache::SavedPage<T>::cachedAt),
           required("data", &offline::cache::SavedPage<T>::data)};

}  // namespace json

namespace offline::cache {

// Straight from the text into the record, each image inlined as its text is read: no value in
// between, and each data: URL is written once, into the string that answers with it. Declines
// (nothing) where the answer could differ from reading through a value: an error (a repeated
// key, say, which a value resolves), text that is not UTF-8 throughout (a skipped value is not
// checked as it goes), or a `cachedAt` that the inlining may have changed.
template <class T>
std::optional<SavedPage<T>> read_page_directly(std::string_view text, images::Inliner& inliner) {
    if (!json::is_valid_utf8(text)) {
        return std::nullopt;
    }
    auto page = json::read<SavedPage<T>>(text, inliner);
    if (!page || page->cachedAt.starts_with("data:")) {
        return std::nullopt;
    }
    return std::move(*page);
}

// The entry as a value, the images inlined into it, then the value read as the record.
template <class T>
std::optional<SavedPage<T>> read_page_through_value(std::string_view text,
                                                    images::Inliner& inliner) {
    auto entry = Entry::deserialize(text);
    if (!entry) {
        return std::nullopt;
    }
    images::inline_cached(entry->data, inliner);
    auto data = json::from_value<T>(entry->data);
    if (!data) {
        return std::nullopt;
    }
    return SavedPage<T>{std::move(entry->cachedAt), std::move(*data)};
}

// The saved page `name` with its cached images; nothing when it is not saved or does not read
// as a T.
template <class T>
std::optional<SavedPage<T>> read_page(const PageCache& cache, std::string_view name,
                                      const images::ImageStore& images) {
    const auto text = read_text(cache, name);
    if (!text) {
        return std::nullopt;
    }
    images::Inliner inliner(images);
    if (auto page = read_page_directly<T>(*text, inliner)) {
        return page;
    }
    return read_page_through_value<T>(*text, inliner);
}

}  // namespace offline::cache
