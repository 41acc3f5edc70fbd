// The codecs of the records in news.h, compiled once for all their users.
#include "wire/news.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::NewsPost>;
template struct json::RecordCodec<api::NewsPostPage>;
