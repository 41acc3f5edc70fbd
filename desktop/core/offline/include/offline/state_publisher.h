// StatePublisher: tells the page who is signed in ("account:state") so that the last event it
// gets always says what the session is now, however the publications of a sign-in, a sign-out,
// a dropped session and a change of the online flag overlap.
//
// One thread emits at a time. Each event is built from the session read under the publisher's
// lock, and a request made while another thread emits is left to that thread, which reads the
// session again once its event is out; so events reach the page in the order their sessions
// were read, and the last read comes after the last request. A request never waits for another
// thread's event. Lock order: the publisher's lock, then whatever `read` takes.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "ipc/events.h"
#include "wire/user.h"

namespace offline {

class StatePublisher {
  public:
    using Read = std::function<std::optional<api::Person>()>;  // the signed-in person, if any
    using Emit = std::function<void(ipc::AppEvent)>;

    StatePublisher(Read read, Emit emit);

    // Emits the state now; when another thread is emitting, has it read the state again.
    void publish();
    // A caller found nobody signed in: publishes unless the last state read to be published
    // said signed out (a sign-in after that read publishes by itself), so many callers
    // finding one dropped session give the page one event.
    void announce_signed_out();

  private:
    // Emits until no request is left; called with `lock` held, returns with it held.
    void emit_requested(std::unique_lock<std::mutex>& lock);

    Read read_;
    Emit emit_;
    std::mutex mutex_;
    bool emitting_ = false;         // a thread is in emit_requested
    bool requested_ = false;        // a publication asked for and not read yet
    bool read_signed_out_ = false;  // the last state read to be published
};

}  // namespace offline
