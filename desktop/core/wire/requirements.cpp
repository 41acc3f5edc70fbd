// The codecs of the records in requirements.h, compiled once for all their users.
#include "wire/requirements.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::Requirements>;
template struct json::RecordCodec<api::PlatformRequirements>;
