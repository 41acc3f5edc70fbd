// For tests of access rights: runs a piece of work in a forked child that has dropped to an
// unprivileged user first, so that folder and file permissions bind also when the tests run
// as root (as CI does).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace core::testing {

// The user and group "nobody".
inline constexpr uid_t unprivileged_uid = 65534;
inline constexpr gid_t unprivileged_gid = 65534;

// Runs `work` in a child process as `unprivileged_uid` (or as the current user when that is
// not root) and gives the text it returned, or a text starting with "child: " that says why
// it could not run. The child shares no state back: whatever it must report goes into the text.
inline std::string as_unprivileged_user(const std::function<std::string()>& work) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return "child: no pipe";
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return "child: no fork";
    }
    if (pid == 0) {
        ::close(ends[0]);
        std::string answer;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_gid) != 0 ||
                                 ::setuid(unprivileged_uid) != 0)) {
            answer = std::string("child: cannot drop privileges: ") + std::strerror(errno);
        } else {
            answer = work();
        }
        std::string_view rest = answer;
        while (!rest.empty()) {
            const ssize_t n = ::write(ends[1], rest.data(), rest.size());
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);  // no exit handlers: they belong to the parent's test run
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child: did not finish";
    }
    return answer;
}

}  // namespace core::testing
