// The launch plan, the process command and the spawn with posix_spawn.
#include "play/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "play/failures.h"
#include "play/options.h"

// POSIX leaves this declaration to the program; current_environment reads the array through it.
extern char** environ;

namespace play {
namespace fs = std::filesystem;
namespace {

core::CoreError unsafe_path(std::string_view label) {
    return core::CoreError::from(failures::unsafe_launch_path, {label});
}

// realpath follows symlinks and needs the path to exist, so nullopt covers a missing file as well
// as one that can't be reached. A result is absolute and holds no "." or "..", which lies_within
// relies on.
std::optional<fs::path> real_path(const fs::path& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return fs::path(resolved);
}

// Compares whole components, not characters: with root /g/game, the path /g/game2/run fails at
// "game" against "game2", though the text starts alike. The root itself counts as inside. Both
// paths must already be resolved, because a ".." would be compared as an ordinary name.
bool lies_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) {
            // A trailing empty component ("/a/b/") counts as the end of the root.
            return r->empty() && std::next(r) == root.end();
        }
    }
    return true;
}

std::string system_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { ::posix_spawnattr_init(&attr); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

// The result borrows the strings' memory, so `texts` must stay alive and unchanged while the
// pointers are in use. The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& text : texts) {
        out.push_back(const_cast<char*>(text.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Returns 0 or the first error number; once a step fails, the later ones are skipped. The file
// actions run in the child in the order they are added here.
int prepare(SpawnAttr& a, SpawnActions& f, const ProcessCommand& command) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Each attribute set below takes effect only if its flag is present here.
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int err = ::posix_spawnattr_setflags(&a.attr, flags);
    if (err == 0) {
        err = ::posix_spawnattr_setpgroup(&a.attr, 0);  // a group of its own, id = its pid
    }
    if (err == 0) {
        // A signal mask survives exec, so without this the game would start with whatever signals
        // the calling thread has blocked.
        err = ::posix_spawnattr_setsigmask(&a.attr, &none);
    }
    if (err == 0) {
        // Ignored signals also stay ignored across exec; this puts them back to their default
        // action.
        err = ::posix_spawnattr_setsigdefault(&a.attr, &all);
    }
    if (err == 0) {
        err = ::posix_spawn_file_actions_addopen(&f.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    for (const int fd : {1, 2}) {
        if (err == 0) {
            err = ::posix_spawn_file_actions_addopen(&f.actions, fd, "/dev/null", O_WRONLY, 0);
        }
    }
    if (err == 0) {
        // The change of folder happens in the child alone, so the launcher's own working folder
        // stays as it was.
        err = ::posix_spawn_file_actions_addchdir_np(&f.actions, command.workingDir.c_str());
    }
    if (err == 0) {
        // Closes every descriptor from 3 up in the child, including those opened without
        // O_CLOEXEC.
        err = ::posix_spawn_file_actions_addclosefrom_np(&f.actions, 3);
    }
    return err;
}

}  // namespace

// `root` must already be resolved, since the resolved result is compared with it. The text is
// checked first, then the real location, because a harmless-looking name can still be a symlink
// that leads out. An empty `relative` gives the root itself.
std::expected<fs::path, core::CoreError> resolve_under_install(const fs::path& root,
                                                               std::string_view relative,
                                                               std::string_view label) {
    // A null byte would cut the path short at c_str(), so "bin/run\0x" would resolve as "bin/run".
    // A leading slash would make operator/ drop the root altogether.
    if (relative.find('\0') != std::string_view::npos ||
        relative.find('\\') != std::string_view::npos || relative.starts_with('/')) {
        return std::unexpected(unsafe_path(label));
    }
    // Looks at each component, including the last: for "a/.." the first pass ends at 1, the second
    // covers 2 to 4 and finds "..". Names that merely contain dots, such as "a..b", pass.
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        if (relative.substr(at, end - at) == "..") {
            return std::unexpected(unsafe_path(label));
        }
        at = end + 1;
    }
    const auto resolved = real_path(root / fs::path(std::string(relative)));
    if (!resolved) {
        return std::unexpected(core::CoreError::from(failures::launch_path_missing, {label}));
    }
    if (!lies_within(root, *resolved)) {
        return std::unexpected(unsafe_path(label));
    }
    return *resolved;
}

// Checks run in a fixed order and the first failure is returned: install folder, program, working
// folder, then the player's options.
std::expected<LaunchPlan, core::CoreError> resolve_launch_paths(
    const fs::path& install_dir, const manifest::LaunchSpec& launch,
    const settings::LaunchOptions& options) {
    const auto root = real_path(install_dir);
    if (!root) {
        return std::unexpected(core::CoreError::from(failures::install_folder_missing));
    }
    // An empty path would resolve to the install folder itself, so it is refused before the
    // lookup.
    if (launch.exe.empty()) {
        return std::unexpected(unsafe_path("program"));
    }
    LaunchPlan plan;
    auto program = resolve_under_install(*root, launch.exe, "program");
    if (!program) {
        return std::unexpected(std::move(program.error()));
    }
    struct stat st {};
    // Only the file type is tested here; a file without execute permission gets through and fails
    // later in spawn.
    if (::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(core::CoreError::from(failures::program_missing));
    }
    plan.program = std::move(*program);
    if (launch.workingDir.empty()) {
        plan.workingDir = *root;
    } else {
        auto dir = resolve_under_install(*root, launch.workingDir, "working folder");
        if (!dir) {
            return std::unexpected(std::move(dir.error()));
        }
        if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return std::unexpected(core::CoreError::from(failures::working_folder_missing));
        }
        plan.workingDir = std::move(*dir);
    }
    if (auto valid = options::validate(options); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    auto extra = options::split_args(options.extraArgs);
    if (!extra) {
        return std::unexpected(std::move(extra.error()));
    }
    // The manifest's arguments come first and the player's extra ones follow.
    plan.args = launch.args;
    plan.args.insert(plan.args.end(), std::make_move_iterator(extra->begin()),
                     std::make_move_iterator(extra->end()));
    plan.env.assign(options.env.begin(), options.env.end());
    return plan;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
    }
    return out;
}

ProcessCommand build_command(const LaunchPlan& plan) {
    return build_command(plan, current_environment());
}

ProcessCommand build_command(const LaunchPlan& plan, const std::vector<std::string>& environment) {
    // Inherited first, in their order; then a pair replaces a variable of its name in place or
    // is added at the end.
    std::vector<std::string> envp;
    // Maps a name to its index in envp. Indexes stay valid because entries are replaced or
    // appended, never removed.
    std::map<std::string, std::size_t, std::less<>> position;
    const auto add = [&](std::string_view name, std::string entry) {
        if (const auto found = position.find(name); found != position.end()) {
            envp[found->second] = std::move(entry);
            return;
        }
        position.emplace(std::string(name), envp.size());
        envp.push_back(std::move(entry));
    };
    for (const auto& entry : environment) {
        // An entry without '=' counts as a name in full, since substr accepts npos as its length.
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        // The filter covers inherited variables only; a pair in plan.env may still set one of
        // these names.
        if (std::ranges::find(launcher_only_env, name) != std::end(launcher_only_env)) {
            continue;
        }
        add(name, entry);
    }
    for (const auto& [name, value] : plan.env) {
        add(name, name + "=" + value);
    }
    ProcessCommand command{plan.program.string(), {}, std::move(envp), plan.workingDir.string()};
    command.argv.reserve(plan.args.size() + 1);
    command.argv.push_back(command.program);
    command.argv.insert(command.argv.end(), plan.args.begin(), plan.args.end());
    return command;
}

// posix_spawn returns its error number instead of setting errno, so `err` serves both the
// preparation and the call. The program path is used as given, with no PATH search. On success the
// caller must keep calling try_wait until the child is reaped, or it stays a zombie.
std::expected<ChildProcess, core::CoreError> spawn(const ProcessCommand& command) {
    SpawnAttr attr;
    SpawnActions actions;
    int err = prepare(attr, actions, command);
    pid_t pid = -1;
    if (err == 0) {
        auto argv = pointers(command.argv);
        auto envp = pointers(command.envp);
        err = ::posix_spawn(&pid, command.program.c_str(), &actions.actions, &attr.attr,
                            argv.data(), envp.data());
    }
    if (err != 0) {
        return std::unexpected(core::CoreError::from(failures::spawn_failed, {system_text(err)}));
    }
    return ChildProcess(pid);
}

// Never blocks. An empty optional means the child is still running, and a status is handed out
// once: the next call fails with no_such_process.
std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
    // waitpid treats 0 and -1 as "any child" of a group or of the process, so such a pid could
    // reap somebody else's child.
    if (pid_ <= 0) {
        return std::unexpected(std::make_error_code(std::errc::no_such_process));
    }
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) {
        return std::optional<ExitStatus>();
    }
    pid_ = -1;  // reaped: the pid may now be given to another process
    // One of the two fields is filled: exit(3) gives code 3 and no signal, a SIGKILL gives signal
    // 9 and no code.
    ExitStatus exit;
    if (WIFEXITED(status)) {
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return std::optional<ExitStatus>(exit);
}

}  // namespace play
