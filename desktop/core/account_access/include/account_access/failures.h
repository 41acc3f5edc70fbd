// The failure of account access over a fixed token, with its code and sentence: it has no
// saved pages, so a server it cannot reach leaves nothing to show.
#pragma once

#include "base/error_row.h"

namespace play::access_failures {

inline constexpr base::ErrorRow unreachable{"offline-not-cached", "unreachable",
                                            "The launcher is offline."};

inline constexpr base::ErrorRow all[] = {unreachable};

}  // namespace play::access_failures
