// tovrin-launcher: the program's entry. Until the window host is built in, it runs the frame
// over a host without a window and ends on SIGINT or SIGTERM.
#include <signal.h>

#include "app/launcher.h"
#include "shell/fake_host.h"

int main() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    // Blocked before any thread starts, so every thread leaves them to sigwait below.
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    shell::FakeHost host;
    return tovrin_launcher_lib::run(host, [&](shell::App&) {
        int signal = 0;
        sigwait(&ending, &signal);
    });
}
