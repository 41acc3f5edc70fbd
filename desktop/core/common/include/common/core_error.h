// CoreError: the core's common error, which every command turns into its answer.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error_row.h"

namespace core {

class CoreError {
  public:
    CoreError(std::string code, std::string message, bool transient = false)
        : code_(std::move(code)), message_(std::move(message)), transient_(transient) {}

    // A failure declared as a row. `values` fill the holes of its sentence, and those of its
    // code when it has any ("http-{status}"), each from the first value on.
    static CoreError from(const base::ErrorRow& row,
                          std::initializer_list<std::string_view> values = {},
                          bool transient = false) {
        return CoreError(base::fill(row.code, values), base::fill(row.sentence, values), transient);
    }

    // A file-system failure: code "io", the system's text "{description} (os error {n})".
    static CoreError from_io(std::error_code ec);
    static CoreError from_errno(int err) {
        return from_io(std::error_code(err, std::generic_category()));
    }

    // A short kebab-case identifier, e.g. "io".
    const std::string& code() const { return code_; }
    // A full sentence for the user.
    const std::string& message() const { return message_; }
    // Network failures and server answers 429 or 5xx: trying again later may succeed.
    bool transient() const { return transient_; }

    bool operator==(const CoreError&) const = default;

  private:
    std::string code_;
    std::string message_;
    bool transient_ = false;
};

}  // namespace core
