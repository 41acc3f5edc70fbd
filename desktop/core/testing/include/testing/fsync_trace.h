// For tests of what a write puts on disk before it returns: runs a piece of work in a forked
// child that the test traces, and names what stood behind every descriptor the child flushed
// (fsync, fdatasync; a range of it, sync_file_range, with " @" and the range's start), in
// order. A flush cannot be seen in the files afterwards; the calls can.
// The work runs on one thread: threads it starts are not traced.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace core::testing {

struct FlushTrace {
    std::vector<std::string> flushed;  // the resolved path of each flushed descriptor
    std::string error;                 // why the child could not be traced; empty when it was
    pid_t pid = 0;                     // the child's, as names made from the pid hold it
};

inline FlushTrace traced_flushes(const std::function<void()>& work) {
    FlushTrace trace;
    const pid_t pid = ::fork();
    if (pid < 0) {
        trace.error = "no fork";
        return trace;
    }
    trace.pid = pid;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(2);
        }
        ::raise(SIGSTOP);
        work();
        ::_exit(0);  // no exit handlers: they belong to the parent's test run
    }
    int status = 0;
    auto wait_child = [&] {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return true;
    };
    if (!wait_child() || !WIFSTOPPED(status)) {
        trace.error = "the child did not stop to be traced";
        return trace;
    }
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        trace.error = std::string("cannot trace: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        wait_child();
        return trace;
    }
    int pass_signal = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_signal) != 0 || !wait_child()) {
            trace.error = std::string("tracing stopped: ") + std::strerror(errno);
            ::kill(pid, SIGKILL);
            wait_child();
            return trace;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        pass_signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_signal = WSTOPSIG(status);  // the child's own signal goes on to it
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY ||
            (info.entry.nr != SYS_fsync && info.entry.nr != SYS_fdatasync &&
             info.entry.nr != SYS_sync_file_range)) {
            continue;
        }
        const auto link = "/proc/" + std::to_string(pid) + "/fd/" +
                          std::to_string(static_cast<int>(info.entry.args[0]));
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(link, ec);
        std::string flushed = ec ? "?" : target.string();
        if (info.entry.nr == SYS_sync_file_range) {
            flushed += " @" + std::to_string(info.entry.args[1]);
        }
        trace.flushed.push_back(std::move(flushed));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        trace.error = "the child did not finish";
    }
    return trace;
}

}  // namespace core::testing
