// Turns taken in arrival order, each waiting only for earlier changes of its own keys.
#include "common/turns.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace core {

struct Turns::Turn::State {
    std::mutex mutex;
    std::condition_variable_any ended;
    std::uint64_t next = 1;
    // Per key, the turns that change it and have not ended.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> changing;
};

Turns::Turns() : state_(std::make_shared<Turn::State>()) {}

Turns::Turn Turns::take(std::vector<Key> keys) {
    Turn turn;
    turn.state_ = state_;
    std::lock_guard lock(state_->mutex);
    turn.number_ = state_->next++;
    for (const Key& key : keys) {
        if (key.access == Access::changes) {
            state_->changing[key.name].insert(turn.number_);
        }
    }
    turn.keys_ = std::move(keys);
    return turn;
}

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        end();
        state_ = std::move(other.state_);
        number_ = other.number_;
        keys_ = std::move(other.keys_);
    }
    return *this;
}

Turns::Turn::~Turn() {
    end();
}

bool Turns::Turn::wait(const std::stop_token& stop) const {
    if (!state_) {
        return true;
    }
    std::unique_lock lock(state_->mutex);
    const auto earlier = [this](const auto& changing) {
        return *changing.second.begin() < number_;
    };
    return state_->ended.wait(lock, stop, [&] {
        for (const Key& key : keys_) {
            if (key.access == Access::reads_every) {
                for (auto it = state_->changing.lower_bound(key.name);
                     it != state_->changing.end() && it->first.starts_with(key.name); ++it) {
                    if (earlier(*it)) {
                        return false;
                    }
                }
                continue;
            }
            const auto found = state_->changing.find(key.name);
            if (found != state_->changing.end() && earlier(*found)) {
                return false;
            }
        }
        return true;
    });
}

void Turns::Turn::end() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        for (const Key& key : keys_) {
            if (key.access != Access::changes) {
                continue;
            }
            if (auto found = state_->changing.find(key.name); found != state_->changing.end()) {
                found->second.erase(number_);
                if (found->second.empty()) {
                    state_->changing.erase(found);
                }
            }
        }
    }
    state_->ended.notify_all();
    state_.reset();
}

}  // namespace core
