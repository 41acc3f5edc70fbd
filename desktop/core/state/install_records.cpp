// The codecs of the records in install_records.h, compiled once for all their users.
#include "state/install_records.h"

#include "json/record_codec.h"

template struct json::RecordCodec<state::InstalledState>;
template struct json::RecordCodec<state::SwapOp>;
template struct json::RecordCodec<state::Journal>;
