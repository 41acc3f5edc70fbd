/*
 * Turns a sign-in error into its code and user sentence by taking the kind's table row and filling
 * its placeholder with the data the error carries. A Callback draws on the LoopbackError inside it
 * for both, and the two conversions at the end build on these results.
 */
#include "auth/error.h"

namespace auth {

std::string LoopbackError::code() const {
    return std::string(row().code);
}

std::string LoopbackError::message() const {
    const std::string_view sentence = row().sentence;
    return visit([&](const Denied& e) { return base::fill(sentence, {e.text}); },
                 [&](const ListenerFailed& e) { return base::fill(sentence, {e.text}); },
                 [&](const auto&) { return std::string(sentence); });
}

std::string AuthError::code() const {
    if (const auto* callback = get_if<Callback>()) {
        // This row's code is itself a placeholder: a StateMismatch inside yields "state-mismatch".
        return base::fill(row().code, {callback->error.code()});
    }
    return std::string(row().code);
}

namespace {

// The data an AuthError kind puts into its sentence; none for the fixed sentences.
struct AuthErrorText {
    std::string operator()(const AuthError::Callback& e) const { return e.error.message(); }
    // The constraint makes this overload win over the unconstrained one below; a kind whose data
    // has another member name would fall through to the empty string.
    template <class K>
    requires requires(const K& e) { e.text; }
    std::string operator()(const K& e) const { return e.text; }
    template <class K>
    std::string operator()(const K&) const {
        return {};
    }
};

}  // namespace

std::string AuthError::message() const {
    // Fixed sentences have no placeholder, so the empty text leaves them unchanged.
    return base::fill(row().sentence, {visit(AuthErrorText{})});
}

core::CoreError AuthError::into_core() const {
    return core::CoreError{code(), message(), is<Network>()};
}

api::ApiCallError AuthError::into_api_error() const {
    if (const auto* network = get_if<Network>()) {
        return api::ApiCallError::Network{network->text};
    }
    if (is<NotSignedIn>()) {
        return api::ApiCallError::NotSignedIn{};
    }
    return api::ApiCallError::Auth{message()};
}

}  // namespace auth
