// The codecs of the records in ownership.h, compiled once for all their users.
#include "wire/ownership.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::LibraryGame>;
template struct json::RecordCodec<api::Ownership>;
template struct json::RecordCodec<api::ChannelBuild>;
template struct json::RecordCodec<api::GameRef>;
template struct json::RecordCodec<api::OwnershipResponse>;
