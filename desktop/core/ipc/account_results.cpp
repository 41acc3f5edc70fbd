// The codecs of the news and account answers of results.h, compiled once for all their
// users.
#include "ipc/results.h"
#include "json/record_codec.h"

template struct json::RecordCodec<ipc::NewsItem>;
template struct json::RecordCodec<ipc::NewsList>;
template struct json::RecordCodec<ipc::AccountStatus>;
template struct json::RecordCodec<ipc::Cached<json::Value>>;
