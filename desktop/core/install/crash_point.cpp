// The crash points of test builds: a hit log and one armed point per process.
#include "install/crash_point.h"

#ifdef TOVRIN_CRASH_POINTS

#include <signal.h>
#include <unistd.h>

#include <mutex>

namespace install {
namespace {

// Test-only process state: the crash driver arms a point in a child process it forked.
struct CrashState {
    std::mutex mutex;
    std::vector<std::string> hits;
    std::string armed;
    std::size_t at = 0;
};

CrashState& crash_state() {
    static CrashState state;
    return state;
}

}  // namespace

void crash_point(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) {
        return;
    }
    std::string point = std::string(prefix) + "." + std::string(name);
    CrashState& state = crash_state();
    std::lock_guard lock(state.mutex);
    state.hits.push_back(point);
    if (!state.armed.empty() && point == state.armed && --state.at == 0) {
        ::kill(::getpid(), SIGKILL);
    }
}

namespace crash {

void arm(std::string name, std::size_t n) {
    CrashState& state = crash_state();
    std::lock_guard lock(state.mutex);
    state.armed = std::move(name);
    state.at = n;
}

std::vector<std::string> hits() {
    CrashState& state = crash_state();
    std::lock_guard lock(state.mutex);
    return state.hits;
}

void reset() {
    CrashState& state = crash_state();
    std::lock_guard lock(state.mutex);
    state.hits.clear();
    state.armed.clear();
    state.at = 0;
}

}  // namespace crash
}  // namespace install

#endif
