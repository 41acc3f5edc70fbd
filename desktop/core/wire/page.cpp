// The codecs of the records in page.h, compiled once for all their users.
#include "wire/page.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::PageQuery>;
