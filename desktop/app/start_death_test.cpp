// Start-up failures that end the process, each checked in a child process: its exit status and
// the one line it leaves on standard error.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "app/launcher.h"
#include "shell/fake_host.h"
#include "testing/unprivileged.h"

namespace tovrin_launcher_lib {
namespace {

// Ends the child as main would with what start_context answered.
[[noreturn]] void exit_as_main(const std::expected<shell::AppContext, int>& context) {
    std::_Exit(context ? 0 : context.error());
}

shell::AppContext failing_with(int which) {
    switch (which) {
        case 0:
            throw std::runtime_error("the policy could not be parsed");
        case 1:
            throw std::bad_alloc();
        default:
            throw 42;  // not an exception type at all
    }
}

TEST(StartDeathTest, ContextFailureOnItsThreadExitsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* expected[] = {
        ("the generated application context failed while it was being created: the policy could "
         "not be parsed"),
        "the generated application context failed while it was being created: std::bad_alloc",
        "the generated application context failed while it was being created: unknown failure",
    };
    for (int which = 0; which < 3; ++which) {
        EXPECT_EXIT(exit_as_main(start_context([which] { return failing_with(which); })),
                    testing::ExitedWithCode(101), expected[which]);
    }
}

TEST(StartDeathTest, NoThreadForTheContextStopsStartUp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no process left to this user, the kernel refuses the new thread. Root is exempt from
    // the limit, so the child becomes an unprivileged user first.
    auto without_threads = [] {
        if (::geteuid() == 0 && (::setgid(core::testing::unprivileged_gid) != 0 ||
                                 ::setuid(core::testing::unprivileged_uid) != 0)) {
            std::_Exit(2);
        }
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
            std::_Exit(2);
        }
        exit_as_main(start_context());
    };
    EXPECT_EXIT(without_threads(), testing::ExitedWithCode(1),
                "unable to create thread with 8MiB stack: Resource temporarily unavailable");
}

TEST(StartDeathTest, NoDataFolderEndsWithTheSetupFailureAndNoWindow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto without_folder = [] {
        ::unsetenv("HOME");
        ::setenv("XDG_DATA_HOME", "relative", 1);
        shell::FakeHost host;
        bool waited = false;
        const int status = run_headless(host, [&](shell::App&) { waited = true; });
        std::_Exit(waited || !host.windows().empty() ? 3 : status);
    };
    EXPECT_EXIT(without_folder(), testing::ExitedWithCode(1),
                "Failed to setup app: no folder for the launcher's data");
}

}  // namespace
}  // namespace tovrin_launcher_lib
