/*
 * Tests the way from a manifest's launch entry to a running process: path resolution, the
 * command's arguments and environment, then real children. The path and command tests compare
 * exact results and error texts. The spawn tests run a helper program, one of whose modes writes
 * what it sees of itself to a JSON file, so they check the child's side and not just the call's
 * result. Children are polled through try_wait, which forgets the pid once it has reaped the
 * child, so a test that needs the pid afterwards reads it first.
 */
#include "play/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "json/json.h"
#include "play/process.h"
#include "play_testing/support.h"
#include "testing/temp_dir.h"

namespace play {
namespace {

// Writes a file, creating its folders.
void put(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    core::testing::write_file(path, bytes);
}

namespace fs = std::filesystem;
using core::testing::read_file;
using core::testing::TempDir;
using testing::eventually;
using testing::test_game;

// The whole error is compared, so both the code and the wording are pinned.
core::CoreError unsafe(std::string_view label) {
    return core::CoreError{"unsafe-launch-path",
                           "The game's " + std::string(label) +
                               " is outside its install folder, so it wasn't started."};
}

TEST(LaunchPaths, StayInsideTheInstallFolder) {
    TempDir dir;
    put(dir / "game" / "bin" / "run", "x");
    fs::create_directories(dir / "outside");
    put(dir / "outside" / "evil", "x");
    fs::create_symlink(dir / "outside" / "evil", dir / "game" / "bin" / "link");
    // A relative link target is looked up from the link's own folder, so this one leads to bin/run
    // and stays inside.
    fs::create_symlink("run", dir / "game" / "bin" / "inner");
    // The root is made canonical because resolve_under_install expects it resolved; a temp folder
    // behind a symlink would otherwise fail every comparison.
    const fs::path root = fs::canonical(dir / "game");

    // Most of these are refused on their text alone. "bin/link" looks harmless and is caught only
    // once its target is known. The explicit length 9 keeps the null byte and the "x" after it,
    // which a plain literal would lose.
    for (const std::string& bad :
         std::vector<std::string>{"/etc/passwd", "../outside/evil", "bin/../../outside/evil",
                                  "bin\\run", std::string("bin/run\0x", 9), "bin/link", ".."}) {
        EXPECT_EQ(resolve_under_install(root, bad, "program").error(), unsafe("program")) << bad;
    }
    EXPECT_EQ(resolve_under_install(root, "bin/missing", "working folder").error(),
              (core::CoreError{"not-installed",
                               "The game's working folder is missing; repair the game and try "
                               "again."}));
    EXPECT_EQ(resolve_under_install(root, "./bin/run", "program"), root / "bin" / "run");
    EXPECT_EQ(resolve_under_install(root, "bin/inner", "program"), root / "bin" / "run");
}

TEST(LaunchPaths, PlanOfProgramFolderAndOptions) {
    TempDir dir;
    put(dir / "game" / "bin" / "run", "x");
    put(dir / "game" / "data", "x");
    const fs::path root = fs::canonical(dir / "game");
    // Double quotes, single quotes and a bare word in one string; they split into three arguments.
    // The variables are given as B, A and come out as A, B.
    const settings::LaunchOptions options{R"(-w "my save" 'a b')", {{"B", "2"}, {"A", "1"}}, false};

    const auto plan =
        resolve_launch_paths(dir / "game", manifest::LaunchSpec{"bin/run", {"--m"}, ""}, options);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->program, root / "bin" / "run");
    EXPECT_EQ(plan->workingDir, root);
    EXPECT_EQ(plan->args, (std::vector<std::string>{"--m", "-w", "my save", "a b"}));
    EXPECT_EQ(plan->env,
              (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));

    struct Case {
        manifest::LaunchSpec launch;
        std::string code;
        std::string message;
    };
    // In order: no program, a folder as the program, a file as the working folder, and a working
    // folder that climbs out. The second and third paths exist, so they pass resolve_under_install
    // and fail on their type.
    const std::vector<Case> cases = {
        {{"", {}, ""}, "unsafe-launch-path", unsafe("program").message()},
        {{"bin", {}, ""}, "not-installed", "The game's program is missing; repair the game."},
        {{"bin/run", {}, "data"},
         "not-installed",
         "The game's working folder is missing; repair the game."},
        {{"bin/run", {}, "../x"}, "unsafe-launch-path", unsafe("working folder").message()},
    };
    for (const auto& c : cases) {
        const auto got = resolve_launch_paths(dir / "game", c.launch, {});
        ASSERT_FALSE(got.has_value()) << c.launch.exe;
        EXPECT_EQ(got.error(), (core::CoreError{c.code, c.message}));
    }
    EXPECT_EQ(resolve_launch_paths(dir / "nowhere", manifest::LaunchSpec{"bin/run", {}, ""}, {})
                  .error()
                  .message(),
              "The game's install folder is missing.");
    // The lone quote can't be split, but that is reported only because the program and the folder
    // "bin" have already passed.
    EXPECT_EQ(resolve_launch_paths(dir / "game", manifest::LaunchSpec{"bin/run", {}, "bin"},
                                   settings::LaunchOptions{"'", {}, false})
                  .error()
                  .code(),
              "invalid-options");
}

TEST(ProcessCommandEnv, LauncherPackagingVariablesStayBehind) {
    // HOME is replaced where it stood, in second place among the kept entries, while NEW goes to
    // the end. APPIMAGE_EXTRA stays because names are matched whole, not by prefix.
    LaunchPlan plan{"/g/run", {"a", "b c"}, {{"HOME", "/elsewhere"}, {"NEW", "1"}}, "/g"};
    const auto command =
        build_command(plan, {"PATH=/bin", "APPIMAGE=/x.AppImage", "HOME=/home/u", "APPDIR=/tmp/m",
                             "OWD=/", "ARGV0=tovrin", "APPIMAGE_EXTRA=kept"});
    EXPECT_EQ(command.argv, (std::vector<std::string>{"/g/run", "a", "b c"}));
    EXPECT_EQ(command.envp, (std::vector<std::string>{"PATH=/bin", "HOME=/elsewhere",
                                                      "APPIMAGE_EXTRA=kept", "NEW=1"}));
    EXPECT_EQ(command.workingDir, "/g");
}

// Polls until the child has exited or try_wait fails; stopping on an error avoids waiting for a
// status that can't come. Returns nullopt on such an error or when the polling gives up.
std::optional<ExitStatus> wait_exit(ChildProcess& child) {
    std::optional<ExitStatus> status;
    eventually([&] {
        auto got = child.try_wait();
        if (got && *got) {
            status = **got;
        }
        return status.has_value() || !got;
    });
    return status;
}

// Blocks one signal and ignores another while it lives, so the child would inherit both if spawn
// didn't reset them. The destructor restores the old mask and action.
struct SignalsChanged {
    sigset_t old_mask;
    struct sigaction old_usr1 {};
    SignalsChanged() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &block, &old_mask);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR1, &ignore, &old_usr1);
    }
    ~SignalsChanged() {
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGUSR1, &old_usr1, nullptr);
    }
};

TEST(Spawn, GameGetsItsOwnGroupNullStdioAndNothingElse) {
    TempDir dir;
    fs::create_directories(dir / "work");
    const int leaked = ::open("/dev/zero", O_RDONLY);  // no O_CLOEXEC on purpose
    // Descriptors 0 to 2 are replaced in the child anyway, so a leak there would prove nothing.
    ASSERT_GE(leaked, 3);
    ::setenv("APPIMAGE", "/tmp/Tovrin.AppImage", 1);
    std::optional<ChildProcess> child;
    {
        const SignalsChanged signals;
        // The last argument holds shell characters; it must arrive unchanged, since no shell takes
        // part.
        LaunchPlan plan{test_game,
                        {"--dump", (dir / "dump.json").string(), "two words", "$HOME;`x`"},
                        {{"TOVRIN_EXTRA", "yes"}},
                        dir / "work"};
        auto spawned = spawn(build_command(plan));
        ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
        child.emplace(std::move(*spawned));
    }
    ::unsetenv("APPIMAGE");
    ::close(leaked);
    // Read before the wait, because reaping sets the stored pid to -1.
    const pid_t pid = child->pid();
    EXPECT_EQ(wait_exit(*child), (ExitStatus{0, std::nullopt}));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "dump.json"); }));
    const auto dump = json::parse(read_file(dir / "dump.json"));
    ASSERT_TRUE(dump.has_value());
    const auto text = [&](std::string_view key) {
        return std::string(dump->find(key)->as_string());
    };
    // The expected text is parsed and written again, so both sides have the same JSON formatting.
    EXPECT_EQ(json::write_value(*dump->find("argv")),
              json::write_value(*json::parse(R"([")" + test_game.string() + R"(","--dump",")" +
                                             (dir / "dump.json").string() +
                                             R"(","two words","$HOME;`x`"])")));
    EXPECT_EQ(text("cwd"), fs::canonical(dir / "work").string());
    EXPECT_EQ(json::write_value(*dump->find("pid")), std::to_string(pid));
    // The group id equals the pid because the child was made leader of a new group.
    EXPECT_EQ(json::write_value(*dump->find("pgid")), std::to_string(pid));
    // The descriptor opened on /dev/zero would show up here as a fourth entry if it had survived.
    EXPECT_EQ(json::write_value(*dump->find("fds")),
              R"({"0":"/dev/null","1":"/dev/null","2":"/dev/null"})");
    EXPECT_EQ(text("sigBlk"), "0000000000000000");
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; nothing else.
    const auto ignored = std::stoull(text("sigIgn"), nullptr, 16);
    // Signal n is bit n - 1, so 32 and 33 are bits 31 and 32. An inherited ignored SIGUSR1, number
    // 10 on x86 Linux, would leave 0x200.
    EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << text("sigIgn");
    const auto& env = dump->find("env")->as_object();
    EXPECT_EQ(env.find("APPIMAGE"), nullptr);
    ASSERT_NE(env.find("TOVRIN_EXTRA"), nullptr);
    EXPECT_EQ(env.find("TOVRIN_EXTRA")->as_string(), "yes");
    EXPECT_NE(env.find("PATH"), nullptr);
}

TEST(Spawn, ExitCodesSignalsAndRefusals) {
    TempDir dir;
    auto exits = spawn(build_command(LaunchPlan{test_game, {"--exit", "3"}, {}, dir.path()}));
    ASSERT_TRUE(exits.has_value());
    EXPECT_EQ(wait_exit(*exits), (ExitStatus{3, std::nullopt}));

    auto killed =
        spawn(build_command(LaunchPlan{test_game, {"--sleep-ms", "60000"}, {}, dir.path()}));
    ASSERT_TRUE(killed.has_value());
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    EXPECT_EQ(wait_exit(*killed), (ExitStatus{std::nullopt, SIGKILL}));

    // The script itself is valid; it is the lack of execute permission that makes the start fail.
    put(dir / "plain", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(spawn(build_command(LaunchPlan{dir / "plain", {}, {}, dir.path()})).error(),
              (core::CoreError{"spawn-failed", "The game couldn't be started: Permission denied"}));
}

TEST(Spawn, LongNonAsciiNameStillLooksAlive) {
    TempDir dir;
    // Twenty bytes: the kernel keeps fifteen, ending in half a character.
    const fs::path copy =
        dir / "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    fs::copy_file(test_game, copy);
    fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
    auto child = spawn(build_command(LaunchPlan{copy, {"--sleep-ms", "60000"}, {}, dir.path()}));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const testing::OwnChild guard(child->pid());
    const fs::path comm = "/proc/" + std::to_string(child->pid()) + "/comm";
    // Only the first two letters are compared, since the kept fifteen bytes are seven two-byte
    // letters and one stray byte, which isn't valid UTF-8.
    ASSERT_TRUE(eventually([&] { return read_file(comm).starts_with("\xc3\xa9\xc3\xa9"); }));
    EXPECT_TRUE(process::start_time(child->pid()).has_value());
    // The pid can stand for the group id here because spawn gives each child its own group.
    EXPECT_TRUE(process::group_alive(static_cast<std::uint32_t>(child->pid())));
}

}  // namespace
}  // namespace play
