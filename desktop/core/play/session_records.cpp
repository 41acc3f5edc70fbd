// The codecs of the records in session_records.h, compiled once for all their users.
#include "play/session_records.h"

#include "json/record_codec.h"

template struct json::RecordCodec<play::RunningSession>;
template struct json::RecordCodec<play::LocalSession>;
template struct json::RecordCodec<play::ServerTotal>;
template struct json::RecordCodec<play::StoreFile>;
