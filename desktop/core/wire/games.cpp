// The codecs of the records in games.h, compiled once for all their users.
#include "wire/games.h"

#include "json/record_codec.h"

template struct json::RecordCodec<api::GameSummary>;
template struct json::RecordCodec<api::GameDetail>;
template struct json::RecordCodec<api::GameSummaryPage>;
