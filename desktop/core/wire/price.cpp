// The codecs of the records in price.h, compiled once for all their users.
#include "wire/price.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::Price>;
