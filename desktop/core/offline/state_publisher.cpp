#include "offline/state_publisher.h"

#include <utility>

namespace offline {

StatePublisher::StatePublisher(Read read, Emit emit)
    : read_(std::move(read)), emit_(std::move(emit)) {}

void StatePublisher::publish() {
    std::unique_lock lock(mutex_);
    requested_ = true;
    if (emitting_) {
        return;  // that thread reads the state again after its event
    }
    emit_requested(lock);
}

void StatePublisher::announce_signed_out() {
    std::unique_lock lock(mutex_);
    if (read_signed_out_) {
        return;
    }
    requested_ = true;
    if (emitting_) {
        return;
    }
    emit_requested(lock);
}

void StatePublisher::emit_requested(std::unique_lock<std::mutex>& lock) {
    emitting_ = true;
    try {
        while (std::exchange(requested_, false)) {
            // Read under the lock, so announce_signed_out judges by the last read, not by a
            // read still on its way to the page.
            const auto person = read_();
            read_signed_out_ = !person.has_value();
            ipc::AccountStateEvent event;
            event.signedIn = person.has_value();
            event.name = person ? person->name : std::nullopt;
            lock.unlock();
            emit_(std::move(event));
            lock.lock();
        }
    } catch (...) {
        // The next request emits again.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        emitting_ = false;
        throw;
    }
    emitting_ = false;
}

}  // namespace offline
