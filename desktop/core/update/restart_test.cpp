// The restart program for real: it waits for a stand-in of the old launcher to end, then
// starts the fake AppImage without the mount's environment and with null standard streams.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "testing/temp_dir.h"
#include "update/install.h"

extern char** environ;

namespace update::install {
namespace {

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// Polls every 20 ms until the limit. Existence alone isn't enough: the shell creates the report as
// soon as it opens the redirection, so the end mark shows that all of it was written. The steady
// clock keeps the limit right if the system time changes.
bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path) && read_file(path).ends_with("\n--END--\n")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(UpdateRestartTest, TheNewAppImageStartsOnlyAfterTheOldLauncherEnded) {
    TempDir temp;
    const auto report = temp / "report";
    const auto image = temp / "Tovrin.AppImage";
    // The fake AppImage writes down what it was started with. It reads its streams before the
    // braces, because inside them output and errors already go to the report. $$ stays the pid of
    // the script itself even within $( ), so the links read are the script's own. Field 6 of the
    // stat file is the session id.
    write_file(image,
               "#!/bin/sh\n"
               "streams=\"$(for fd in 0 1 2; do echo fd$fd $(readlink /proc/$$/fd/$fd); done)\"\n"
               "{\n"
               "  echo \"args: $*\"\n"
               "  env | sort\n"
               "  echo \"$streams\"\n"
               "  if [ -e /proc/$$/fd/77 ]; then echo 'fd77 open'; fi\n"
               "  echo \"sid $(cut -d' ' -f6 /proc/$$/stat) pid $$\"\n"
               "  echo --END--\n"
               "} > '" +
                   report.string() + "' 2>&1\n");
    ::chmod(image.c_str(), 0755);

    // The old launcher's stand-in.
    pid_t old_launcher = 0;
    // posix_spawnp takes pointers to non-const char, so the arguments are arrays and not literals.
    char sleep_name[] = "sleep";
    char sleep_for[] = "30";
    char* sleep_argv[] = {sleep_name, sleep_for, nullptr};
    // Started as a child of the test, so that the test can both end it and collect it with
    // waitpid.
    ASSERT_EQ(::posix_spawnp(&old_launcher, "sleep", nullptr, nullptr, sleep_argv, environ), 0);

    // What a launcher started from an AppImage has in its environment, and a descriptor that
    // the restart program must not inherit.
    const std::string mount = (temp / ".mount_X").string();
    ::setenv("APPDIR", mount.c_str(), 1);
    ::setenv("APPIMAGE", image.c_str(), 1);
    ::setenv("OWD", "/home/u", 1);
    ::setenv("ARGV0", "./Tovrin.AppImage", 1);
    // The mount's folder comes first, ahead of the entries that must survive.
    const std::string path = mount + "/usr/bin:" + std::getenv("PATH");
    // A copy, as the pointer from getenv may not be used after PATH is set again.
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("TOVRIN_KEPT", "yes", 1);
    const int leaked = ::open("/dev/zero", O_RDONLY);  // no O_CLOEXEC
    // Gives the descriptor a fixed number that the script can look for. A copy made by dup2 has no
    // close-on-exec flag either, so it would reach a child that doesn't close it.
    ASSERT_GE(::dup2(leaked, 77), 0);

    RestartPlan plan = restart_script(old_launcher, image, false);
    // Read while the AppImage variables are still set; after the clean-up below there would be
    // nothing left to filter out.
    plan.env = appimage_env(current_environment());
    auto spawned = spawn_detached(plan);

    ::close(77);
    ::close(leaked);
    // Undone before the result is asserted, because a failed ASSERT leaves the test at once and
    // would keep these variables for the tests after it.
    for (const char* name : {"APPDIR", "APPIMAGE", "OWD", "ARGV0", "TOVRIN_KEPT"}) {
        ::unsetenv(name);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();

    // While the old launcher runs, the new one is not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(std::filesystem::exists(report));

    ::kill(old_launcher, SIGTERM);
    // The test is the parent, so the ended process keeps its pid until it is collected here, and
    // the restart program could still find it.
    int status = 0;
    ASSERT_EQ(::waitpid(old_launcher, &status, 0), old_launcher);  // gone, not a zombie

    ASSERT_TRUE(wait_for_file(report, std::chrono::seconds(20)));
    const std::string seen = read_file(report);
    // Nothing follows the colon and space: the new launcher is started without arguments.
    EXPECT_NE(seen.find("args: \n"), std::string::npos) << seen;
    for (const char* name : {"APPDIR=", "APPIMAGE=", "OWD=", "ARGV0="}) {
        // The newline ties the name to the start of a line, so the same text inside another
        // variable's value doesn't count. The args line comes first in the report, so the first
        // variable has a newline before it too.
        EXPECT_EQ(seen.find(std::string("\n") + name), std::string::npos) << name << "\n" << seen;
    }
    EXPECT_NE(seen.find("\nTOVRIN_KEPT=yes\n"), std::string::npos) << seen;
    // Exactly the old value: only the mount's entry is gone, the rest keeps its order.
    EXPECT_NE(seen.find("\nPATH=" + old_path + "\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(".mount_X"), std::string::npos) << seen;
    for (const char* fd : {"fd0 /dev/null", "fd1 /dev/null", "fd2 /dev/null"}) {
        EXPECT_NE(seen.find(fd), std::string::npos) << fd << "\n" << seen;
    }
    EXPECT_EQ(seen.find("fd77 open"), std::string::npos) << seen;
    // The space at the end matters: without it, session 12 would also be found in "sid 123".
    EXPECT_EQ(seen.find("sid " + std::to_string(::getsid(0)) + " "), std::string::npos)
        << "a session of its own\n"
        << seen;
}

TEST(UpdateRestartTest, AProgramThatCannotStartIsAnError) {
    // The failed start is returned to the caller, with the system's own error code.
    auto failed = spawn_detached({"/nonexistent/restart", {}, {}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace update::install
