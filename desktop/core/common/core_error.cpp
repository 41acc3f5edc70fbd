#include "common/core_error.h"

#include <string>

#include "common/failures.h"

namespace core {

CoreError CoreError::from_io(std::error_code ec) {
    // Only an error number of the system carries its number; other failures (a short write,
    // text that is not UTF-8) are their sentence alone.
    const bool system_error =
        ec.category() == std::generic_category() || ec.category() == std::system_category();
    const std::string description = ec.message();
    if (system_error) {
        return from(failures::io_system, {description, std::to_string(ec.value())});
    }
    return from(failures::io_other, {description});
}

}  // namespace core
