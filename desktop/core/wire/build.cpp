// The codecs of the records in build.h, compiled once for all their users.
#include "wire/build.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::CurrentBuildQuery>;
template struct json::RecordCodec<api::CurrentBuildResponse>;
template struct json::RecordCodec<api::ChunkUrlsRequest>;
template struct json::RecordCodec<api::ChunkUrlsResponse>;
template struct json::RecordCodec<api::PlaytimeSession>;
template struct json::RecordCodec<api::PlaytimeRequest>;
template struct json::RecordCodec<api::PlaytimeResponse>;
template struct json::RecordCodec<api::ApiErrorBody>;
template struct json::RecordCodec<api::ApiError>;
