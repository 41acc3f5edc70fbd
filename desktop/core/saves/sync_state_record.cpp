// The codec of the record in sync_state_record.h, compiled once for all its users.
#include "saves/sync_state_record.h"

#include "json/record_codec.h"

template struct json::RecordCodec<saves::SyncState>;
