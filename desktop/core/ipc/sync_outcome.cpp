// The codecs of the sync outcomes and the launch result of results.h, compiled once for all
// their users.
#include "ipc/results.h"
#include "json/record_codec.h"

template struct json::RecordCodec<ipc::Backup>;
template struct json::RecordCodec<ipc::SyncDisabled>;
template struct json::RecordCodec<ipc::SyncOffline>;
template struct json::RecordCodec<ipc::SyncUpToDate>;
template struct json::RecordCodec<ipc::SyncDownloaded>;
template struct json::RecordCodec<ipc::SyncUploaded>;
template struct json::RecordCodec<ipc::SyncQueued>;
template struct json::RecordCodec<ipc::SyncConflict>;
template struct json::RecordCodec<ipc::SyncKeptBoth>;
template struct json::RecordCodec<ipc::LaunchResult>;
