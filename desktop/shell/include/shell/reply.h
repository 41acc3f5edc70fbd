// The answer to one command call and the Responder that delivers it exactly once: a second
// answer is ignored, and a call dropped without an answer is answered with an error text.
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/command_error.h"
#include "json/codec.h"
#include "json/record.h"

namespace shell {

// Failure texts echo what the page sent (a slug, a path, a number), and a page may send
// megabytes: a longer text keeps its first 1,600 and last 400 bytes around an ellipsis, so the
// reason and what was expected stay readable. The bound leaves room for a sentence that names
// a folder or two, which the player needs whole to act on it.
inline constexpr std::size_t max_failure_text_bytes = 2048;
std::string shortened(std::string_view text);

// An error the page may receive as {code, message}: it names its code and its sentence.
template <class E>
concept SpeaksFailure = requires(const E& error) {
    { error.code() } -> std::convertible_to<std::string_view>;
    { error.message() } -> std::convertible_to<std::string_view>;
};

// The one conversion from an error value to the page's CommandError.
template <SpeaksFailure E>
ipc::CommandError command_error(const E& error) {
    return ipc::CommandError{std::string(std::string_view(error.code())),
                             std::string(std::string_view(error.message()))};
}

class Failure;

// One JSON answer: the result (`ok`) or the failure value the page's promise is rejected with.
struct Reply {
    bool ok = true;
    std::string json;

    template <json::HasCodec T>
    static Reply value(const T& result) {
        return Reply{true, json::write(result)};
    }
    static Reply null() { return Reply{true, "null"}; }
    // A failure answered as a JSON text holding the sentence (shortened).
    static Failure text_error(std::string_view sentence);
    // A failure answered as the object {code, message} (the message shortened).
    static Failure command_error(const ipc::CommandError& error);
    // The same, from any error value that names its code and sentence.
    template <SpeaksFailure E>
    static Failure command_error(const E& error);

    bool operator==(const Reply&) const = default;
};

// A failed answer, made only by `Reply::text_error` and `Reply::command_error`. A command body
// answers its declared result or a Failure; a success written as a bare Reply does not
// convert, so an answer of another type cannot slip past the declaration.
class Failure {
  public:
    const Reply& reply() const& { return reply_; }
    operator Reply() const& { return reply_; }
    operator Reply() && { return std::move(reply_); }

    bool operator==(const Failure&) const = default;

  private:
    friend struct Reply;
    explicit Failure(Reply reply) : reply_(std::move(reply)) {}

    Reply reply_;
};

template <SpeaksFailure E>
Failure Reply::command_error(const E& error) {
    return command_error(shell::command_error(error));
}

// Delivers one call's answer. Copies share one call; whichever answers first wins.
class Responder {
  public:
    using Deliver = std::function<void(Reply)>;

    // `what` names the call in the answer given when every copy is dropped unanswered.
    Responder(std::string what, Deliver deliver);

    // Answers the call; false when it was answered before.
    bool answer(Reply reply) const;
    bool answered() const;

  private:
    struct Call;
    std::shared_ptr<Call> call_;
};

}  // namespace shell
