// The codecs of the records in cloud_saves.h, compiled once for all their users.
#include "wire/cloud_saves.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::UnityNames>;
template struct json::RecordCodec<api::SaveLocation>;
template struct json::RecordCodec<api::CloudSaves>;
