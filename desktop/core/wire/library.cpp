// The codecs of the records in library.h, compiled once for all their users.
#include "wire/library.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::Playtime>;
template struct json::RecordCodec<api::LibraryEntry>;
template struct json::RecordCodec<api::LibraryResponse>;
