// The two sinks through which the core reports to the page: the `AppEvent` sink held by
// AppState, and the play service's sink, which passes play-state changes on as AppEvents and
// pushes its other events under their own names. A push never fails for the caller.
#pragma once

#include <memory>

#include "ipc/events.h"
#include "ipc/play_events.h"
#include "shell/app.h"

namespace tovrin_launcher_lib {

// Emits every AppEvent under its name; the App outlives every holder of the sink.
class AppEventSink : public ipc::EventSink {
  public:
    explicit AppEventSink(shell::App& app) : app_(app) {}
    void emit(ipc::AppEvent event) override;

  private:
    shell::App& app_;
};

// The play service's events, as the play plugin's `play::PlayEvents` hands them on.
class PlayEventSink {
  public:
    PlayEventSink(shell::App& app, std::shared_ptr<ipc::EventSink> events)
        : app_(app), events_(std::move(events)) {}
    void emit(ipc::PlayEvent event);

  private:
    shell::App& app_;
    std::shared_ptr<ipc::EventSink> events_;
};

}  // namespace tovrin_launcher_lib
