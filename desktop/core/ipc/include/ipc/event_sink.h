// Where core services send their events, with the events only named: a service that only holds
// a sink, or emits one kind of event, pays for no other event's record.
#pragma once

#include <variant>

namespace ipc {

struct DownloadProgressEvent;
struct DownloadStateEvent;
struct AccountStateEvent;
struct PlayStateEvent;
struct UpdateStateEvent;
struct SettingsChangedEvent;
struct DeepLinkEvent;

// Each alternative is declared in events.h (the update event in update_records.h).
using AppEvent =
    std::variant<DownloadProgressEvent, DownloadStateEvent, AccountStateEvent, PlayStateEvent,
                 UpdateStateEvent, SettingsChangedEvent, DeepLinkEvent>;

// Usable from any thread; a failure to deliver is dropped. It is called with the callers' locks
// held, so it must not call back into them.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(AppEvent event) = 0;
};

}  // namespace ipc
