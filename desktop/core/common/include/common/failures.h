// The failures the core's common error makes itself (a file-system failure, with or without
// the system's error number), and those that several modules answer alike.
#pragma once

#include "base/error_row.h"

namespace core::failures {

inline constexpr base::ErrorRow io_system{"io", "io_system", "{description} (os error {number})"};
inline constexpr base::ErrorRow io_other{"io", "io_other", "{description}"};

// A slug that names no game: play, its saves commands and news answer it alike.
inline constexpr base::ErrorRow no_such_game{"not-found", "no_such_game", "There is no such game."};

inline constexpr base::ErrorRow all[] = {io_system, io_other, no_such_game};

}  // namespace core::failures
