// The failures of the account service's offline operation, each with its code and sentence.
// The first three are transient: trying again later, online, may succeed.
#pragma once

#include "base/error_row.h"

namespace offline::failures {

inline constexpr base::ErrorRow offline_mode{"offline-mode", "offline_mode",
                                             "Offline mode is on. Turn it off to do this."};
inline constexpr base::ErrorRow unreachable{
    "network", "unreachable", "Couldn't reach the Tovrin Launcher server. Check your connection."};
inline constexpr base::ErrorRow not_cached{
    "offline-not-cached", "not_cached",
    "You're offline, and this page hasn't been saved on this computer yet."};
inline constexpr base::ErrorRow device_id_not_saved{"device-id", "device_id_not_saved",
                                                    "Couldn't save this computer's id: {reason}"};
inline constexpr base::ErrorRow settings_not_saved{"settings", "settings_not_saved",
                                                   "Couldn't save the settings: {reason}"};

inline constexpr base::ErrorRow all[] = {offline_mode, unreachable, not_cached, device_id_not_saved,
                                         settings_not_saved};

}  // namespace offline::failures
