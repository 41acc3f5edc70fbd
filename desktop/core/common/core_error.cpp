#include "common/core_error.h"

#include <fmt/format.h>

namespace core {

CoreError CoreError::from_io(std::error_code ec) {
    // Only an error number of the system carries its number; other failures (a short write,
    // text that is not UTF-8) are their sentence alone.
    const bool system_error =
        ec.category() == std::generic_category() || ec.category() == std::system_category();
    std::string text =
        system_error ? fmt::format("{} (os error {})", ec.message(), ec.value()) : ec.message();
    return CoreError("io", std::move(text));
}

}  // namespace core
