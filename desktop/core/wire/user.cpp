// The codecs of the records in user.h, compiled once for all their users.
#include "wire/user.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::PublisherOrg>;
template struct json::RecordCodec<api::Me>;
template struct json::RecordCodec<api::Person>;
