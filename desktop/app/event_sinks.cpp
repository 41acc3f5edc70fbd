#include "app/event_sinks.h"

#include <variant>

namespace tovrin_launcher_lib {

void AppEventSink::emit(ipc::AppEvent event) {
    // A push that reaches no page is lost; the emitter never hears of it.
    (void)app_.emit(ipc::event_name(event), ipc::event_json(event));
}

void PlayEventSink::emit(ipc::PlayEvent event) {
    if (const auto* state = std::get_if<ipc::PlayStatePayload>(&event)) {
        events_->emit(ipc::to_app_event(*state));
        return;
    }
    (void)app_.emit(ipc::play_event_name(event), ipc::play_event_json(event));
}

}  // namespace tovrin_launcher_lib
