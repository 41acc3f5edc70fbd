// CoreError: the core's common error, which every command turns into its answer.
#pragma once

#include <string>
#include <system_error>

namespace core {

struct CoreError {
    std::string code;        // short kebab-case identifier, e.g. "io"
    std::string message;     // a full sentence for the user
    bool transient = false;  // network failures and server answers 429 or 5xx

    // A file-system failure: code "io", the system's text "{description} (os error {n})".
    static CoreError from_io(std::error_code ec);
    static CoreError from_errno(int err) {
        return from_io(std::error_code(err, std::generic_category()));
    }

    bool operator==(const CoreError&) const = default;
};

}  // namespace core
