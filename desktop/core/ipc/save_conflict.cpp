// The codecs of the records in save_conflict.h, compiled once for all their users.
#include "ipc/save_conflict.h"

#include "json/record_codec.h"

template struct json::RecordCodec<ipc::SaveSide>;
template struct json::RecordCodec<ipc::SaveConflictInfo>;
