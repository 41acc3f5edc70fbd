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
    // The keys of each turn that changes one and has not ended: whether it still waits.
    std::map<std::uint64_t, std::vector<Key>> changers;

    // Whether turn `number` about `keys` still waits for an earlier turn; with the mutex.
    bool waits(std::uint64_t number, const std::vector<Key>& keys) const;
};

bool Turns::Turn::State::waits(std::uint64_t number, const std::vector<Key>& keys) const {
    // Whether one of the turns changing a key, taken before `number`, holds `access` up.
    const auto held_by = [&](const std::set<std::uint64_t>& turns, Access access) {
        for (const std::uint64_t earlier : turns) {
            if (earlier >= number) {
                return false;
            }
            if (access != Access::reads_every_acting) {
                return true;
            }
            const auto found = changers.find(earlier);
            if (found != changers.end() && !waits(earlier, found->second)) {
                return true;
            }
        }
        return false;
    };
    for (const Key& key : keys) {
        if (key.access == Access::reads_every || key.access == Access::reads_every_acting) {
            for (auto it = changing.lower_bound(key.name);
                 it != changing.end() && it->first.starts_with(key.name); ++it) {
                if (held_by(it->second, key.access)) {
                    return true;
                }
            }
            continue;
        }
        const auto found = changing.find(key.name);
        if (found != changing.end() && held_by(found->second, key.access)) {
            return true;
        }
    }
    return false;
}

Turns::Turns() : state_(std::make_shared<Turn::State>()) {}

Turns::Turn Turns::take(std::vector<Key> keys) {
    Turn turn;
    turn.state_ = state_;
    std::lock_guard lock(state_->mutex);
    turn.number_ = state_->next++;
    bool changes = false;
    for (const Key& key : keys) {
        if (key.access == Access::changes) {
            state_->changing[key.name].insert(turn.number_);
            changes = true;
        }
    }
    if (changes) {
        state_->changers.emplace(turn.number_, keys);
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
    return state_->ended.wait(lock, stop, [this] { return !state_->waits(number_, keys_); });
}

void Turns::Turn::end() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->changers.erase(number_);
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
