// The codes and sentences of ApiCallError.
#include "api/call_error.h"

namespace api {

std::string ApiCallError::code() const {
    // A server refusal fills its row's code with the code the server sent; the other variants use
    // their row's text as it stands.
    if (const auto* server = get_if<Server>()) {
        return base::fill(row().code, {server->code});
    }
    return std::string(row().code);
}

std::string ApiCallError::message() const {
    const std::string_view sentence = row().sentence;
    return visit([&](const Network& e) { return base::fill(sentence, {e.text}); },
                 [&](const Server& e) { return base::fill(sentence, {e.message}); },
                 [&](const Decode& e) { return base::fill(sentence, {e.text}); },
                 [&](const Auth& e) { return base::fill(sentence, {e.text}); },
                 [&](const auto&) { return std::string(sentence); });
}

core::CoreError ApiCallError::into_core() const {
    // Network failures count as transient, and so do server refusals with 429 or from 500 up: 503
    // does, 403 does not.
    bool transient = is<Network>();
    if (const auto* server = get_if<Server>()) {
        transient = server->status == 429 || server->status >= 500;
    }
    return core::CoreError(code(), message(), transient);
}

bool is_account_changed(std::string_view code) {
    // Builds the code from the variant itself, so the comparison follows the table if the text
    // changes.
    return code == ApiCallError(ApiCallError::AccountChanged{}).code();
}

}  // namespace api
