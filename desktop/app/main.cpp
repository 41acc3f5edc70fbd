// tovrin-launcher: the program's entry. It takes no options of its own.
#include <signal.h>

#include "app/context.h"
#include "app/launcher.h"
#include "files/data_dirs.h"

#ifdef TOVRIN_HAS_GTK_HOST
#include "shell_gtk/gtk_host.h"
#else
#include "shell/fake_host.h"
#endif

int main(int argc, char** argv) {
#ifdef TOVRIN_HAS_GTK_HOST
    auto context = tovrin_launcher_lib::start_context();
    if (!context) {
        return context.error();
    }
    shell::gtk::Options options{std::string(data_dirs::app_identifier), false};
    return shell::gtk::run(argc, argv, options, [&](shell::Host& host) {
        return tovrin_launcher_lib::builder().build(std::move(*context), host);
    });
#else
    // No window system in this build: the frame runs until SIGINT or SIGTERM.
    (void)argc;
    (void)argv;
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    shell::FakeHost host;
    return tovrin_launcher_lib::run_headless(host, [&](shell::App&) {
        int signal = 0;
        sigwait(&ending, &signal);
    });
#endif
}
