// The codes and sentences of ApiCallError.
#include "api/call_error.h"

#include <fmt/format.h>

namespace api {

std::string ApiCallError::code() const {
    return visit([](const NotSignedIn&) { return std::string("not-signed-in"); },
                 [](const NotFound&) { return std::string("not-found"); },
                 [](const Network&) { return std::string("network"); },
                 [](const Server& e) { return e.code; },
                 [](const SaveConflict&) { return std::string("save-conflict"); },
                 [](const Decode&) { return std::string("decode"); },
                 [](const Auth&) { return std::string("auth"); });
}

std::string ApiCallError::message() const {
    return visit([](const NotSignedIn&) { return std::string("You're not signed in."); },
                 [](const NotFound&) { return std::string("Not found."); },
                 [](const Network& e) {
                     return fmt::format("Couldn't reach the Tovrin Launcher server ({}).", e.text);
                 },
                 [](const Server& e) { return e.message; },
                 [](const SaveConflict&) {
                     return std::string(
                         "The save on the server changed since this computer last synced it.");
                 },
                 [](const Decode& e) {
                     return fmt::format("The server's answer is unreadable ({}).", e.text);
                 },
                 [](const Auth& e) { return e.text; });
}

core::CoreError ApiCallError::into_core() const {
    bool transient = is<Network>();
    if (const auto* server = get_if<Server>()) {
        transient = server->status == 429 || server->status >= 500;
    }
    return core::CoreError(code(), message(), transient);
}

}  // namespace api
