// The codes and sentences of UpdateError.
#include "update/error.h"

#include "common/core_error.h"

namespace update {

// The row supplies a sentence with gaps, and the kind's fields fill them in the order listed, so
// that order must match the sentence.
std::string UpdateError::message() const {
    const std::string_view sentence = row().sentence;
    return visit(
        [&](const WrongTarget& e) {
            return base::fill(sentence, {e.update_target, e.launcher_target});
        },
        [&](const NotNewer& e) {
            return base::fill(sentence, {e.version, e.current});
        },
        [&](const Server& e) { return base::fill(sentence, {std::to_string(e.status)}); },
        [&](const Io& e) {
            return base::fill(sentence, {core::CoreError::from_io(e.error).message()});
        },
        [&](const auto& e) {
            // Reached by kinds without their own overload above; those with no text field return
            // the sentence unfilled.
            if constexpr (requires { e.text; }) {
                return base::fill(sentence, {e.text});
            } else {
                return std::string(sentence);
            }
        });
}

}  // namespace update
