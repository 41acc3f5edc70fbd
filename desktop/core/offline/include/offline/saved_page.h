// A saved page read for an answer served offline: the record of its data with every cached
// image inlined as a data: URL, or the answer's JSON text written with the images put in once.
// Read straight from the text where it can be, through a value otherwise; every way gives the
// same answer. Includes the record codec's definitions: for the few files that read saved
// pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.h"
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

// A saved page's text read with its cached images: straight from the text where it can be.
template <class T>
std::optional<SavedPage<T>> read_page_from(std::string_view text,
                                           const images::ImageStore& images) {
    images::Inliner inliner(images);
    if (auto page = read_page_directly<T>(text, inliner)) {
        return page;
    }
    return read_page_through_value<T>(text, inliner);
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
    return read_page_from<T>(*text, images);
}

// The JSON text of `answer(page)` for the saved page read straight from the text, with its
// images left out of the record and written once into the text: the same bytes as writing
// `answer` of the page read_page gives. Declines (nothing) where that could differ: where
// read_page_directly declines, where the record drops or adds a text that may name an image
// (then the images it puts back would not be the ones the reading puts in), where `cachedAt`
// may name one, or where an image changed while being read.
template <class T, class Answer>
std::optional<std::string> write_answer_directly(std::string_view text,
                                                 const images::ImageStore& images, Answer& answer) {
    if (!json::is_valid_utf8(text)) {
        return std::nullopt;
    }
    images::ImageTextCount read;
    auto page = json::read<SavedPage<T>>(text, read);
    if (!page || images::may_name_image(page->cachedAt)) {
        return std::nullopt;
    }
    images::AnswerInliner inliner(images);
    std::string written;
    json::write_to(written, answer(std::move(*page)), inliner);
    if (inliner.image_texts() != read.count()) {
        return std::nullopt;
    }
    return inliner.finish(written);
}

// The JSON text of `answer(page)` for the saved page `name` with its cached images, written
// once where it can be (write_answer_directly); nothing when it is not saved or does not read
// as a T. `answer` turns a SavedPage<T> into the record answered.
template <class T, class Answer>
std::optional<std::string> read_answer_text(const PageCache& cache, std::string_view name,
                                            const images::ImageStore& images, Answer answer) {
    const auto text = read_text(cache, name);
    if (!text) {
        return std::nullopt;
    }
    if (auto written = write_answer_directly<T>(*text, images, answer)) {
        return written;
    }
    auto page = read_page_from<T>(*text, images);
    if (!page) {
        return std::nullopt;
    }
    return json::write(answer(std::move(*page)));
}

}  // namespace offline::cache
