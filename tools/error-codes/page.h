// The page docs/internals/error-codes.md, made from the error rows.
#pragma once

#include <span>
#include <string>

#include "base/error_row.h"

namespace error_codes {

// The whole page: one table of every row, sorted by code, then source, then kind.
std::string render_page(std::span<const base::ErrorSource> sources);

}  // namespace error_codes
