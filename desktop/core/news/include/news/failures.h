// The failures of game news, each with its code and sentence; an unknown game answers as
// everywhere else (core::failures::no_such_game).
#pragma once

#include "base/error_row.h"

namespace news::failures {

inline constexpr base::ErrorRow never_fetched{
    "not-cached", "never_fetched",
    "The news can't be loaded offline because it was never fetched."};

inline constexpr base::ErrorRow all[] = {never_fetched};

}  // namespace news::failures
