#include "api/call_error.h"

#include <fmt/format.h>

namespace api {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string ApiCallError::code() const {
    return std::visit(Overloaded{
                          [](const NotSignedIn&) { return std::string("not-signed-in"); },
                          [](const NotFound&) { return std::string("not-found"); },
                          [](const Network&) { return std::string("network"); },
                          [](const Server& e) { return e.code; },
                          [](const SaveConflict&) { return std::string("save-conflict"); },
                          [](const Decode&) { return std::string("decode"); },
                          [](const Auth&) { return std::string("auth"); },
                      },
                      value_);
}

std::string ApiCallError::message() const {
    return std::visit(
        Overloaded{
            [](const NotSignedIn&) { return std::string("You're not signed in."); },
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
            [](const Auth& e) { return e.text; },
        },
        value_);
}

core::CoreError ApiCallError::into_core() const {
    bool transient = false;
    if (std::holds_alternative<Network>(value_)) {
        transient = true;
    } else if (const auto* server = std::get_if<Server>(&value_)) {
        transient = server->status == 429 || server->status >= 500;
    }
    return core::CoreError{code(), message(), transient};
}

}  // namespace api
