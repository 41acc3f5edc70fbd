// The codecs of the records in age_rating.h, compiled once for all their users.
#include "wire/age_rating.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::AgeRating>;
