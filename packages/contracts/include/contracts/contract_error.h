// ContractError: the one error of a signed document's contract.
#pragma once

#include <string>
#include <utility>

namespace contracts {

// One violation: a kebab-case code from a closed list and the field path of the offending
// value (empty for a shape or reading failure).
class ContractError {
  public:
    ContractError(std::string field, std::string code)
        : field_(std::move(field)), code_(std::move(code)) {}

    static ContractError invalid_shape() { return {"", "invalid-shape"}; }

    // "invalid-sha256", "path-dotdot", ...
    const std::string& code() const { return code_; }
    // The code, " at ", the field: "invalid-sha256 at files[3].sha256".
    std::string message() const;
    // "files[3].sha256"; empty for a shape or reading failure.
    const std::string& field() const { return field_; }

    bool operator==(const ContractError&) const = default;

  private:
    std::string field_;
    std::string code_;
};

}  // namespace contracts
