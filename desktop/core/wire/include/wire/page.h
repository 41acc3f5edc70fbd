// Cursor pages: one stretch of a server list with the cursor of the next, and the query that
// asks for a stretch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace api {

// Both instances (store list, news) share the record name "Page".
template <class T>
struct Page {
    std::vector<T> items;
    // The next page's cursor, opaque; none on the last page. An empty text is a present cursor.
    std::optional<std::string> nextCursor;
    bool operator==(const Page&) const = default;
};

// Written only into a value; absent fields are left out, so a first page asks with no query.
struct PageQuery {
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
    bool operator==(const PageQuery&) const = default;
};

}  // namespace api

namespace json {

template <class T>
inline constexpr auto record<api::Page<T>> =
    Record{"Page", required("items", &api::Page<T>::items),
           optional("nextCursor", &api::Page<T>::nextCursor)};

template <>
inline constexpr auto record<api::PageQuery> =
    Record{"PageQuery", optional("cursor", &api::PageQuery::cursor, omit_none),
           optional("limit", &api::PageQuery::limit, omit_none)};

}  // namespace json

// Each record's codec is compiled once, in page.cpp.
extern template struct json::RecordCodec<api::PageQuery>;
