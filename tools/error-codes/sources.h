// Every error type whose failures reach the page, with its rows: what the list of error codes
// is made from.
#pragma once

#include <span>

#include "base/error_row.h"

namespace error_codes {

std::span<const base::ErrorSource> sources();

}  // namespace error_codes
