// Recognising the save-conflict answer: the whole body must read as `SaveConflict`, and its code
// must be exactly "save-conflict"; anything less is an ordinary refusal.
#include "wire/saves.h"

#include "json/record_codec.h"

namespace api {

std::optional<SaveRevision> save_conflict_head(std::string_view body) {
    auto conflict = json::read<SaveConflict>(body);
    if (!conflict || conflict->error.code != save_conflict_code) {
        return std::nullopt;
    }
    return std::move(conflict->conflict.head);
}

}  // namespace api

// The codecs of the records of saves.h, compiled once for all their users.
template struct json::RecordCodec<api::SaveRevision>;
template struct json::RecordCodec<api::SaveSlot>;
template struct json::RecordCodec<api::SaveSlotsResponse>;
template struct json::RecordCodec<api::SaveUploadRequest>;
template struct json::RecordCodec<api::SaveUploadResponse>;
template struct json::RecordCodec<api::SaveRevisionUrlResponse>;
template struct json::RecordCodec<api::SaveConflictHead>;
template struct json::RecordCodec<api::SaveConflict>;
