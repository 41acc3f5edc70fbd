// The codecs of the records in records.h, compiled once for all their users.
#include "install/records.h"

#include "json/record_codec.h"

template struct json::RecordCodec<install::InstalledState>;
template struct json::RecordCodec<install::SwapOp>;
template struct json::RecordCodec<install::Journal>;
