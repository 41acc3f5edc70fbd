// The codecs of the records in command_error.h, compiled once for all their users.
#include "ipc/command_error.h"

#include "json/record_codec.h"

template struct json::RecordCodec<ipc::CommandError>;
