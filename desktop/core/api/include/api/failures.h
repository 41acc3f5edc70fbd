// The server failures the API client words itself, when the server's answer names none of its
// own: each with its code and sentence. They travel as ApiCallError::Server.
#pragma once

#include "base/error_row.h"

namespace api::failures {

// An error status whose body is not the server's error record.
inline constexpr base::ErrorRow bare_status{"http-{status}", "bare_status",
                                            "The server answered {status}."};
// A chunk-link call asked for more links than one call may carry; refused before sending.
inline constexpr base::ErrorRow too_many_chunks{"too-many-chunks", "too_many_chunks",
                                                "at most {limit} chunk links per call"};

inline constexpr base::ErrorRow all[] = {bare_status, too_many_chunks};

}  // namespace api::failures
