// Cloud-save records: revisions, slots, the upload and download-link exchanges, and the body of
// the save-conflict answer, which is recognised only in its complete form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "wire/build.h"

namespace api {

struct SaveRevision {
    std::string id;
    std::string slot;
    std::optional<std::string> parentId;
    std::string sha256;  // kept as the server gives it; the form is not checked
    std::uint64_t size = 0;
    std::string deviceName;
    std::string createdAt;
    bool operator==(const SaveRevision&) const = default;
};

struct SaveSlot {
    std::string slot;
    std::optional<SaveRevision> head;
    bool operator==(const SaveSlot&) const = default;
};

struct SaveSlotsResponse {
    std::vector<SaveSlot> slots;
    bool operator==(const SaveSlotsResponse&) const = default;
};

// Body of the upload-start call; only converted into a value (keys go out sorted).
struct SaveUploadRequest {
    std::optional<std::string> baseRevisionId;  // written as null for a first upload
    std::string sha256;
    std::uint64_t size = 0;
    std::string deviceName;
    bool operator==(const SaveUploadRequest&) const = default;
};

struct SaveUploadResponse {
    std::string revisionId;
    std::string putUrl;
    std::string expiresAt;
    bool operator==(const SaveUploadResponse&) const = default;
};

struct SaveRevisionUrlResponse {
    std::string url;
    std::string expiresAt;
    bool operator==(const SaveRevisionUrlResponse&) const = default;
};

struct SaveConflictHead {
    SaveRevision head;  // required; null is refused
    bool operator==(const SaveConflictHead&) const = default;
};

struct SaveConflict {
    ApiErrorBody error;
    SaveConflictHead conflict;
    bool operator==(const SaveConflict&) const = default;
};

// The error code that marks a save conflict, compared byte for byte.
inline constexpr std::string_view save_conflict_code = "save-conflict";

// The cloud's head revision when `body` (of an answer with status 409) is a complete
// save-conflict answer whose code is exactly "save-conflict"; nothing for any other body, which
// the caller then handles as an ordinary refusal.
std::optional<SaveRevision> save_conflict_head(std::string_view body);

}  // namespace api

template <>
inline constexpr auto json::record<api::SaveRevision> =
    json::Record{"SaveRevision",
                 json::required("id", &api::SaveRevision::id),
                 json::required("slot", &api::SaveRevision::slot),
                 json::optional("parentId", &api::SaveRevision::parentId),
                 json::required("sha256", &api::SaveRevision::sha256),
                 json::required("size", &api::SaveRevision::size),
                 json::required("deviceName", &api::SaveRevision::deviceName),
                 json::required("createdAt", &api::SaveRevision::createdAt)};

template <>
inline constexpr auto json::record<api::SaveSlot> =
    json::Record{"SaveSlot", json::required("slot", &api::SaveSlot::slot),
                 json::optional("head", &api::SaveSlot::head)};

template <>
inline constexpr auto json::record<api::SaveSlotsResponse> =
    json::Record{"SaveSlotsResponse", json::required("slots", &api::SaveSlotsResponse::slots)};

template <>
inline constexpr auto json::record<api::SaveUploadRequest> = json::Record{
    "SaveUploadRequest", json::optional("baseRevisionId", &api::SaveUploadRequest::baseRevisionId),
    json::required("sha256", &api::SaveUploadRequest::sha256),
    json::required("size", &api::SaveUploadRequest::size),
    json::required("deviceName", &api::SaveUploadRequest::deviceName)};

template <>
inline constexpr auto json::record<api::SaveUploadResponse> = json::Record{
    "SaveUploadResponse", json::required("revisionId", &api::SaveUploadResponse::revisionId),
    json::required("putUrl", &api::SaveUploadResponse::putUrl),
    json::required("expiresAt", &api::SaveUploadResponse::expiresAt)};

template <>
inline constexpr auto json::record<api::SaveRevisionUrlResponse> = json::Record{
    "SaveRevisionUrlResponse", json::required("url", &api::SaveRevisionUrlResponse::url),
    json::required("expiresAt", &api::SaveRevisionUrlResponse::expiresAt)};

template <>
inline constexpr auto json::record<api::SaveConflictHead> =
    json::Record{"SaveConflictHead", json::required("head", &api::SaveConflictHead::head)};

template <>
inline constexpr auto json::record<api::SaveConflict> =
    json::Record{"SaveConflict", json::required("error", &api::SaveConflict::error),
                 json::required("conflict", &api::SaveConflict::conflict)};
