// Start-up: the builder with the five command plugins in their fixed order, the setup step that
// makes AppState and opens `main`, and the context built on a thread with an 8 MiB stack.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "offline/account_options.h"
#include "shell/app.h"

namespace tovrin_launcher_lib {

// The plugins in registration order and the setup step; the single-instance callback is
// `on_second_instance`. `account` is what the account service is assembled with (tests inject
// token stores and clocks; the program passes the defaults).
shell::AppBuilder builder(offline::AccountOptions account = {});

// Data folder, settings.json, AppState, the link scheme, the link listener, the window.
std::expected<void, std::string> setup(shell::App& app);

// Why the context could not be built on its own thread.
struct ContextThreadError {
    bool thread_not_created = false;  // else the builder failed on the thread
    std::string text;
};

// What builds the context: the program's is build_app_context over the embedded assets.
using ContextBuilder = std::function<shell::AppContext()>;
shell::AppContext embedded_context();

// `build` on a thread with an 8,388,608-byte stack, joined before returning.
std::expected<shell::AppContext, ContextThreadError> context_on_own_thread(
    const ContextBuilder& build = embedded_context);

// The context, or the process's exit status once the failure is on standard error: 101 when
// building failed on its thread, 1 when the thread could not be made.
std::expected<shell::AppContext, int> start_context(const ContextBuilder& build = embedded_context);

// The whole program over a host without a window loop: build, run setup and the ready hooks,
// wait until `wait_for_end` returns, and deliver the exit event. The process's exit status.
int run_headless(shell::Host& host, const std::function<void(shell::App&)>& wait_for_end);

}  // namespace tovrin_launcher_lib
