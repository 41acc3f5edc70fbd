/*
 * Assembles the launcher and carries its start-up from the first thread to the exit status. The
 * application context is built first, on a thread with a large stack, and handed to the builder
 * together with a host. The setup step registered on that builder then finds the data folder,
 * publishes the shared state and opens the window. A failure travels upwards as an `std::expected`
 * until it becomes a line on standard error and an exit status.
 */
#include "app/launcher.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/account_plugin.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/deep_links.h"
#include "app/embedded_assets.h"
#include "app/event_sinks.h"
#include "files/data_dirs.h"
#include "settings/settings.h"

namespace tovrin_launcher_lib {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Shared by the starting thread and the building one without a lock: it lives on the starter's
// stack, which is sound because the starter reads the results only after the join. An empty
// `context` means the build threw.
struct ContextJob {
    const ContextBuilder* build = nullptr;
    std::optional<shell::AppContext> context;
    std::string failure;
};

void* build_context(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    // Nothing may escape the thread: an escaping exception would abort the process instead of
    // ending it with the start-up's own status.
    try {
        job->context = (*job->build)();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

}  // namespace

shell::AppBuilder builder(offline::AccountOptions account) {
    shell::AppBuilder b;
    b.single_instance(on_second_instance)
        .plugin(commands::downloads::init())
        .plugin(commands::account::init(std::move(account)))
        .plugin(commands::play::init())
        .plugin(commands::update::init())
        .plugin(commands::settings::init())
        .setup(setup);
    return b;
}

std::expected<void, std::string> setup(shell::App& app) {
    // The host's folder is only the fallback; with neither, setup fails before anything is
    // registered.
    auto dir = data_dirs::app_data_dir();
    if (!dir) {
        dir = app.host().app_data_dir();
    }
    if (!dir) {
        return std::unexpected("no folder for the launcher's data");
    }
    // A folder that cannot be made shows up as the settings file's own error at the first save.
    (void)data_dirs::create_private_dir(*dir);
    auto loaded = settings::load_or_default(*dir / "settings.json");
    // The state is registered before the listener and the window exist, because a command that
    // arrives without it can only be answered as "starting".
    app.manage(std::make_shared<state::AppState>(*dir, std::make_shared<AppEventSink>(app),
                                                 std::move(loaded)));

    (void)app.host().register_url_scheme(deep_link_scheme, link_handler_program());
    app.listen(std::string(shell::deep_link_event),
               [&app](std::string_view payload) { on_open_url(app, payload); });

    auto window = app.host().create_window(
        shell::WindowSpec{"main", "index.html", std::string(product_name), 1100, 720, 640, 480});
    // Unlike the folder and the link scheme, whose failures are ignored above, a missing window
    // ends setup with an error.
    if (!window) {
        return std::unexpected(std::move(window.error()));
    }
    return {};
}

shell::AppContext embedded_context() {
    return build_app_context(embedded_assets());
}

std::expected<shell::AppContext, ContextThreadError> context_on_own_thread(
    const ContextBuilder& build) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    ContextJob job;
    job.build = &build;
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, so `created` itself goes
    // to strerror.
    const int created = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        return std::unexpected(ContextThreadError{true, std::strerror(created)});
    }
    // Linux allows 15 characters in a thread name; this one has 13. The handle stays valid until
    // the join even if the thread has already finished.
    pthread_setname_np(thread, "generated-ctx");
    pthread_join(thread, nullptr);
    if (!job.context) {
        return std::unexpected(ContextThreadError{false, job.failure});
    }
    return std::move(*job.context);
}

std::expected<shell::AppContext, int> start_context(const ContextBuilder& build) {
    auto context = context_on_own_thread(build);
    if (context) {
        return std::move(*context);
    }
    if (context.error().thread_not_created) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     context.error().text.c_str());
        return std::unexpected(1);
    }
    std::fprintf(stderr,
                 "the generated application context failed while it was being created: %s\n",
                 context.error().text.c_str());
    return std::unexpected(101);
}

int run_headless(shell::Host& host, const std::function<void(shell::App&)>& wait_for_end) {
    auto context = start_context();
    if (!context) {
        return context.error();
    }
    auto app = builder().build(std::move(*context), host);
    if (!app) {
        std::fprintf(stderr, "error while running Tovrin Launcher: %s\n", app.error().c_str());
        return 1;
    }
    // `ready` comes before the wait, so the hooks have run by the time `wait_for_end` receives the
    // app.
    if (auto ready = (*app)->ready(); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        return 1;
    }
    wait_for_end(**app);
    (*app)->shutdown();
    return 0;
}

}  // namespace tovrin_launcher_lib
