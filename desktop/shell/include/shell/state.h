// StateRegistry: the application's shared objects, one per type, registered once and looked up
// by type from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace shell {

class StateRegistry {
  public:
    // Registers `object` as the one of its type; false (and nothing changes) when one is there.
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
    }

    // The object of type T, or null before it is registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(std::type_index(typeid(T)));
        if (found == objects_.end()) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(found->second);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace shell
