// The download queue's view of offline mode.
#include "offline/queue_offline.h"

#include <utility>

#include "offline/account.h"

namespace offline::account {

// The returned callback shares ownership of the settings store, so it stays usable after the
// caller lets go of its own pointer.
std::function<std::optional<download::JobError>()> queue_offline_reason(
    std::shared_ptr<const settings::SettingsStore> settings) {
    return [settings = std::move(settings)]() -> std::optional<download::JobError> {
        // Read inside the callback, not captured once, so a later switch shows; `settings` must
        // not be null.
        if (!load_settings(settings->snapshot()).offlineMode) {
            return std::nullopt;
        }
        const core::CoreError why = offline_mode_error();
        return download::JobError{why.code(), why.message()};
    };
}

}  // namespace offline::account
