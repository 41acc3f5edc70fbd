// For tests of what tells a live process from a gone one: a child that waits until it is
// ended, and the pid of a child that has ended and been reaped.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace core::testing {

// A child process that does nothing until this ends it (SIGKILL, then reaped).
class WaitingChild {
  public:
    WaitingChild() : pid_(::fork()) {
        if (pid_ == 0) {
            for (;;) {
                ::pause();
            }
        }
    }
    ~WaitingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    // Negative when the fork failed.
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

// The pid of a process that is gone: a child ended and reaped (negative when none could start).
inline pid_t gone_pid() {
    const WaitingChild child;
    return child.pid();
}

}  // namespace core::testing
