/*
 * Builds failure answers and hands each call's answer to its deliverer at most once. Failure
 * sentences are shortened before they are written as JSON. Copies of a Responder share one Call,
 * whose atomic flag settles which answer wins and whose destructor answers if none came.
 */
#include "shell/reply.h"

#include <utility>

#include <fmt/format.h>

namespace shell {
namespace {

// UTF-8 continuation bytes look like 10xxxxxx: 0xA6 & 0xC0 is 0x80, while the lead byte 0xE2 gives
// 0xC0.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string shortened(std::string_view text) {
    constexpr std::size_t head_bytes = 1600;
    constexpr std::size_t tail_bytes = 400;
    if (text.size() <= max_failure_text_bytes) {
        return std::string(text);
    }
    // Cut at character boundaries; a stray continuation byte is skipped with its character.
    std::size_t head = head_bytes;
    // With a three-byte character at 1599 to 1601, head steps back from 1600 to 1599 and the whole
    // character is left out.
    while (head > 0 && is_continuation_byte(text[head])) {
        --head;
    }
    std::size_t tail = text.size() - tail_bytes;
    while (tail < text.size() && is_continuation_byte(text[tail])) {
        ++tail;
    }
    std::string out(text.substr(0, head));
    out += "\u2026";
    out += text.substr(tail);
    return out;
}

Failure Reply::text_error(std::string_view sentence) {
    return Failure(Reply{false, json::write(shortened(sentence))});
}

Failure Reply::command_error(const ipc::CommandError& error) {
    return Failure(
        Reply{false, json::write(ipc::CommandError{error.code, shortened(error.message)})});
}

struct Responder::Call {
    Call(std::string what_, Deliver deliver_)
        : what(std::move(what_)), deliver(std::move(deliver_)) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    std::string what;
    Deliver deliver;
    std::atomic<bool> answered = false;

    bool answer(Reply reply) {
        // The exchange sets the flag and reads its old value in one step, so of two threads
        // answering together only one reaches the deliverer.
        if (answered.exchange(true)) {
            return false;
        }
        // Taken out so that whatever the deliverer holds is released with the answer.
        Deliver once = std::move(deliver);
        once(std::move(reply));
        return true;
    }

    ~Call() {
        if (!answered.load()) {
            answer(Reply::text_error(fmt::format("command {} ended without an answer", what)));
        }
    }
};

Responder::Responder(std::string what, Deliver deliver)
    : call_(std::make_shared<Call>(std::move(what), std::move(deliver))) {}

bool Responder::answer(Reply reply) const {
    return call_->answer(std::move(reply));
}

bool Responder::answered() const {
    return call_->answered.load();
}

}  // namespace shell
