// The codecs of the records in update_records.h, compiled once for all their users.
#include "ipc/update_records.h"

#include "json/record_codec.h"

template struct json::RecordCodec<ipc::AvailableUpdate>;
template struct json::RecordCodec<ipc::UpdateStatus>;
template struct json::RecordCodec<ipc::UpdateStateEvent>;
template struct json::RecordCodec<ipc::UpdateProgress>;
