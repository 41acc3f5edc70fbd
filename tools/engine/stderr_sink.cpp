// tovrin-engine's event sink, apart from the driver so that only this file compiles the writer
// of every event record.
#include "stderr_sink.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "ipc/events.h"
#include "json/codec.h"

namespace engine_cli {

StderrSink::StderrSink() = default;
StderrSink::~StderrSink() = default;

void StderrSink::emit(ipc::AppEvent event) {
    std::visit([](const auto& e) { std::cerr << json::write(e) << "\n"; }, event);
    if (const auto* state = std::get_if<ipc::DownloadStateEvent>(&event)) {
        // phases_ is shared with write_phases, which takes the same lock.
        std::lock_guard lock(mutex_);
        const std::string name = json::write(state->state);
        // Only a change of state starts a new entry, so repeated events keep the first start time.
        // A state that comes back after another one gets a second entry.
        if (phases_.empty() || phases_.back().first != name) {
            phases_.emplace_back(name, std::chrono::steady_clock::now());
        }
    }
}

void StderrSink::write_phases() const {
    const char* path = std::getenv("BENCH_PHASES");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::lock_guard lock(mutex_);
    std::ofstream out(path, std::ios::app);
    for (std::size_t i = 0; i < phases_.size(); ++i) {
        // A phase lasts until the next one starts, and the last until this call: starts at 0 s and
        // 2.5 s, written at 4 s, give 2.50 and 1.50.
        const auto end =
            i + 1 < phases_.size() ? phases_[i + 1].second : std::chrono::steady_clock::now();
        const std::chrono::duration<double> seconds = end - phases_[i].second;
        std::string name = phases_[i].first;
        // emit stored the state as JSON text, with its quotes.
        std::erase(name, '"');
        out << name << " " << fmt::format("{:.2f}", seconds.count()) << "\n";
    }
}

}  // namespace engine_cli
