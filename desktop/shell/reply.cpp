#include "shell/reply.h"

#include <utility>

#include <fmt/format.h>

namespace shell {

Reply Reply::text_error(std::string_view sentence) {
    return Reply{false, json::write(std::string(sentence))};
}

Reply Reply::command_error(const ipc::CommandError& error) {
    return Reply{false, json::write(error)};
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
