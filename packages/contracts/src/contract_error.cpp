// ContractError's message.
#include "contracts/contract_error.h"

#include <fmt/format.h>

namespace contracts {

// Joins code and field with "at", building the text on each call.
std::string ContractError::message() const {
    return fmt::format("{} at {}", code_, field_);
}

}  // namespace contracts
