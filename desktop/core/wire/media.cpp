// The codecs of the records in media.h, compiled once for all their users.
#include "wire/media.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::Media>;
