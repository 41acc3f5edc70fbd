// The codecs of the records in save_records.h, compiled once for all their users.
#include "state/save_records.h"

#include "json/record_codec.h"

template struct json::RecordCodec<state::SaveSide>;
template struct json::RecordCodec<state::SaveConflictInfo>;
template struct json::RecordCodec<state::SyncState>;
