// A drive that stops answering, as a network share whose server went down or a FUSE drive whose
// daemon hangs: bindfs shows a folder at a mount point, and stopping its daemon (SIGSTOP) leaves
// every touch of the mount blocked in the kernel until it is resumed. Needs root, /dev/fuse and
// bindfs; `error()` says which is missing, for the test's skip. Whatever happens to the test, the
// daemon is resumed and the mount lazily unmounted at the end (and the daemon dies with the test
// process), so no stopped mount is left for whatever looks at it later. Between the two, a share
// that is slow (`slow`: awake a few ms of every period), answers in short bursts with silence
// between them (`bursts`), answers each write or removal late, or stops by itself at a chosen
// step.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace core::testing {

class StuckDrive {
  public:
    // How the daemon takes calls: one at a time (bindfs's way), or each on a thread of its own,
    // as a network share's client does. Then a call that the daemon can't answer (it waits on a
    // drive below that stopped) is always taken, and whoever made it waits for the answer even
    // when killed: the process can't end until that drive answers.
    enum class Calls { one_at_a_time, each_on_a_thread };

    // What the drive does besides answering. With `late_writes`, every write request it gets is
    // answered that much late (its daemon's writes to `store` wait so long first), as a share
    // whose server takes data slowly. With `stop_after_rename_to`, it stops (as `stop`) once the
    // first rename onto a file of that name has landed in `store`, before it answers that rename.
    // With `late_removals`, every file or folder it removes is removed that much late, so that
    // work of many removals takes long however fast the machine. With `burst_bytes` and
    // `burst_period`, its daemon writes at most that much in each period and holds the rest of a
    // write request until the next: a share that takes data in bursts with silences between.
    // With `stop_at_first_open_of`, it stops (as `stop`) at the first open of a file of that
    // name, before the file is opened, so the caller's open waits there. With
    // `fail_first_flush_of`, the first flush of a file of that name fails (EIO) and loses what
    // the file held so far: zeros in its place, as a write-back that failed. With
    // `fail_a_write_once_armed_by`, once a file exists at that path the next write the daemon
    // makes fails (EIO), and those after it work.
    struct Faults {
        Calls calls = Calls::one_at_a_time;
        std::chrono::microseconds late_writes{};
        std::string stop_after_rename_to{};
        std::chrono::microseconds late_removals{};
        std::size_t burst_bytes = 0;
        std::chrono::microseconds burst_period{};
        std::string stop_at_first_open_of{};
        std::string fail_first_flush_of{};
        std::string fail_a_write_once_armed_by{};
    };

    // The folder `store` (made when missing) seen through bindfs at the folder `at` (made too).
    StuckDrive(std::filesystem::path store, std::filesystem::path at, Faults faults)
        : store_(std::move(store)), at_(std::move(at)), faults_(std::move(faults)) {
        std::error_code ignored;
        std::filesystem::create_directories(store_, ignored);
        std::filesystem::create_directories(at_, ignored);
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            error_ = "/dev/fuse can't be used here (FUSE mounts need it, and root)";
            return;
        }
        const std::string program = find_bindfs();
        if (program.empty()) {
            error_ = "bindfs is not installed (scripts/setup installs it)";
            return;
        }
        if (has_faults() && ::access(drive_faults_library, R_OK) != 0) {
            error_ = std::string(drive_faults_library) + " is not built";
            return;
        }
        start(program);
    }
    StuckDrive(std::filesystem::path store, std::filesystem::path at,
               std::chrono::microseconds late_writes)
        : StuckDrive(std::move(store), std::move(at),
                     Faults{Calls::one_at_a_time, late_writes, {}, {}}) {}
    StuckDrive(std::filesystem::path store, std::filesystem::path at,
               Calls calls = Calls::one_at_a_time)
        : StuckDrive(std::move(store), std::move(at), Faults{calls, {}, {}, {}}) {}

    const std::string& error() const { return error_; }
    bool mounted() const { return error_.empty(); }
    const std::filesystem::path& at() const { return at_; }
    // The daemon's process, for a test that slows its disk (BlkioThrottle); -1 when none.
    pid_t daemon() const { return daemon_; }

    // The drive stops answering: every touch of the mount waits from now on.
    void stop() {
        end_slow();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGSTOP);
        }
    }
    // It answers again.
    void resume() {
        end_slow();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGCONT);
        }
    }

    // The daemon dies, as a share's client killed: every touch that waits fails at once, and the
    // mount point, unmounted, is the bare folder below. The thread held in the drive gets no
    // answer it could go on from, as if its process had ended. A new drive may mount there.
    void kill() {
        end_slow();
        if (daemon_ <= 0) {
            return;
        }
        ::kill(daemon_, SIGKILL);
        int status = 0;
        ::waitpid(daemon_, &status, 0);
        daemon_ = -1;
        ::umount2(at_.c_str(), MNT_DETACH);
    }

    // True when a thread of process `pid` waits in the kernel for a FUSE drive's answer (this
    // one's, while it is stopped): how a test knows that work is held in it.
    static bool holds(pid_t pid) {
        return any_thread(pid, "wchan", [](const std::string& where) {
            return where == "request_wait_answer" || where.starts_with("fuse_");
        });
    }

    // True once the daemon is stopped, by `stop` or by one of its faults: a test waits for a
    // fault's stop before it resumes the drive, so that the resume can't come first.
    bool stopped() const {
        return daemon_ > 0 && any_thread(daemon_, "stat", [](const std::string& line) {
                   const auto closing = line.rfind(')');
                   return closing != std::string::npos && closing + 2 < line.size() &&
                          line[closing + 2] == 'T';
               });
    }

    // A share that answers slowly but answers: the daemon runs `awake` of every `period` and is
    // stopped for the rest, so each touch waits up to `period` and much work takes long. Ends
    // with `resume` or `stop`. On a loaded machine the daemon may get no processor in its
    // waking moment: it is stopped only once none of its threads waits to run (within a
    // period), so every touch that came meanwhile is answered and the share stays slow, not
    // silent.
    void slow(std::chrono::milliseconds awake, std::chrono::milliseconds period) {
        pace(awake, period, true);
    }

    // A share that answers only in bursts: the daemon runs `awake` of every `period` and is
    // stopped for the rest, however much waits for it, so a long call into the drive goes on
    // across many silences. Ends with `resume` or `stop`.
    void bursts(std::chrono::milliseconds awake, std::chrono::milliseconds period) {
        pace(awake, period, false);
    }

    StuckDrive(const StuckDrive&) = delete;
    StuckDrive& operator=(const StuckDrive&) = delete;
    ~StuckDrive() {
        if (daemon_ <= 0) {
            return;
        }
        resume();
        // Lazily: a helper thread of the test may still be inside the mount.
        ::umount2(at_.c_str(), MNT_DETACH);
        ::kill(daemon_, SIGTERM);
        int status = 0;
        ::waitpid(daemon_, &status, 0);
    }

  private:
    // Whether the first line of /proc/`pid`/task/*/`file` says `yes` for a thread of `pid`.
    template <class Says>
    static bool any_thread(pid_t pid, const char* file, Says yes) {
        std::error_code ec;
        const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
        for (auto it = std::filesystem::directory_iterator(tasks, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::ifstream in(it->path() / file);
            std::string line;
            std::getline(in, line);
            if (yes(line)) {
                return true;
            }
        }
        return false;
    }

    // Whether a thread of `pid` is running or waits for a processor.
    static bool runnable(pid_t pid) {
        return any_thread(pid, "stat", [](const std::string& line) {
            // The state follows the name, which is in parentheses and may hold anything.
            const auto closing = line.rfind(')');
            return closing != std::string::npos && closing + 2 < line.size() &&
                   line[closing + 2] == 'R';
        });
    }

    // Runs the daemon `awake` of every `period` on a thread of its own; with `until_idle`, also
    // for as long as one of its threads waits to run, up to a period more.
    void pace(std::chrono::milliseconds awake, std::chrono::milliseconds period, bool until_idle) {
        end_slow();
        if (daemon_ <= 0) {
            return;
        }
        slowing_ = std::jthread([daemon = daemon_, awake, period,
                                 until_idle](std::stop_token ended) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            while (!ended.stop_requested()) {
                ::kill(daemon, SIGCONT);
                wake.wait_for(lock, ended, awake, [] { return false; });
                for (auto extra = std::chrono::milliseconds(0);
                     until_idle && runnable(daemon) && extra < period && !ended.stop_requested();
                     extra += std::chrono::milliseconds(1)) {
                    wake.wait_for(lock, ended, std::chrono::milliseconds(1), [] { return false; });
                }
                if (ended.stop_requested()) {
                    break;
                }
                ::kill(daemon, SIGSTOP);
                wake.wait_for(lock, ended, period - awake, [] { return false; });
            }
        });
    }

    void end_slow() {
        if (slowing_.joinable()) {
            slowing_.request_stop();
            slowing_.join();
        }
    }

    static std::string find_bindfs() {
        for (const char* candidate : {"/usr/bin/bindfs", "/usr/local/bin/bindfs", "/bin/bindfs"}) {
            if (::access(candidate, X_OK) == 0) {
                return candidate;
            }
        }
        return {};
    }

    static bool own_mount(const std::filesystem::path& at) {
        struct stat self {};
        struct stat parent {};
        return ::stat(at.c_str(), &self) == 0 && ::stat(at.parent_path().c_str(), &parent) == 0 &&
               self.st_dev != parent.st_dev;
    }

    bool has_faults() const {
        return faults_.late_writes.count() > 0 || !faults_.stop_after_rename_to.empty() ||
               faults_.late_removals.count() > 0 ||
               (faults_.burst_bytes > 0 && faults_.burst_period.count() > 0) ||
               !faults_.stop_at_first_open_of.empty() || !faults_.fail_first_flush_of.empty() ||
               !faults_.fail_a_write_once_armed_by.empty();
    }

    void start(const std::string& program) {
        // Made before the fork: the child of a process with threads may not allocate.
        std::vector<std::string> variables;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            variables.emplace_back(*variable);
        }
        if (has_faults()) {
            variables.push_back(std::string("LD_PRELOAD=") + drive_faults_library);
            variables.push_back("TOVRIN_LATE_WRITE_US=" +
                                std::to_string(faults_.late_writes.count()));
            variables.push_back("TOVRIN_STOP_AFTER_RENAME_TO=" + faults_.stop_after_rename_to);
            variables.push_back("TOVRIN_LATE_REMOVAL_US=" +
                                std::to_string(faults_.late_removals.count()));
            variables.push_back("TOVRIN_BURST_BYTES=" + std::to_string(faults_.burst_bytes));
            variables.push_back("TOVRIN_BURST_PERIOD_US=" +
                                std::to_string(faults_.burst_period.count()));
            variables.push_back("TOVRIN_STOP_AT_FIRST_OPEN_OF=" + faults_.stop_at_first_open_of);
            variables.push_back("TOVRIN_FAIL_FIRST_FLUSH_OF=" + faults_.fail_first_flush_of);
            variables.push_back("TOVRIN_FAIL_A_WRITE_ONCE_ARMED_BY=" +
                                faults_.fail_a_write_once_armed_by);
        }
        std::vector<char*> environment;
        for (auto& variable : variables) {
            environment.push_back(variable.data());
        }
        environment.push_back(nullptr);
        // No attribute caching: once stopped, even a stat of the mount point waits.
        std::vector<const char*> args{program.c_str(), "-f"};
        if (faults_.calls == Calls::each_on_a_thread) {
            args.push_back("--multithreaded");
        }
        args.insert(args.end(), {"-o", "attr_timeout=0,entry_timeout=0,negative_timeout=0",
                                 store_.c_str(), at_.c_str(), nullptr});
        const pid_t parent = ::getpid();
        daemon_ = ::fork();
        if (daemon_ < 0) {
            error_ = "bindfs could not be started";
            return;
        }
        if (daemon_ == 0) {
            // Dies with the test, however it ends: a killed daemon's mount fails every touch at
            // once instead of hanging it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            ::execve(program.c_str(), const_cast<char* const*>(args.data()), environment.data());
            ::_exit(127);
        }
        for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::seconds(10);
             waited += std::chrono::milliseconds(20)) {
            if (own_mount(at_)) {
                return;
            }
            int status = 0;
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                error_ = "bindfs ended without mounting " + at_.string();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "bindfs did not mount " + at_.string() + " within 10 s";
    }

#ifdef TOVRIN_DRIVE_FAULTS_LIBRARY
    static constexpr const char* drive_faults_library = TOVRIN_DRIVE_FAULTS_LIBRARY;
#else
    static constexpr const char* drive_faults_library = "the drive-faults library";
#endif

    std::filesystem::path store_;
    std::filesystem::path at_;
    Faults faults_;
    pid_t daemon_ = -1;
    std::string error_;
    std::jthread slowing_;
};

}  // namespace core::testing
