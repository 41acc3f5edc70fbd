// The codecs of the records in play_records.h, compiled once for all their users.
#include "state/play_records.h"

#include "json/record_codec.h"

template struct json::RecordCodec<state::RunningSession>;
template struct json::RecordCodec<state::LocalSession>;
template struct json::RecordCodec<state::ServerTotal>;
template struct json::RecordCodec<state::StoreFile>;
