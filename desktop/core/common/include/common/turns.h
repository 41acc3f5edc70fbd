// Turns: the order in which requests take effect, kept while each runs on whatever thread runs
// it. A request takes its turn as it arrives, so in arrival order, naming what it reads and what
// it changes (keys such as one job, one game or the list of library folders). Before it acts, a
// turn waits for every turn taken before it that changes one of its keys to end; so requests about
// the same thing take effect in the order they came and the last one wins, while requests about
// unrelated things never wait for each other. A turn that only reads holds up no later turn. A
// request about every one of a kind (the whole list of jobs) reads every key that begins with
// the kind's name; one that shows what is (a listing) may pass over the changes that still wait
// for something it doesn't read, so that it never waits behind what it doesn't name.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace core {

class Turns {
  public:
    enum class Access {
        reads,    // waits for earlier changes of the key, holds up nothing
        changes,  // waits for earlier changes of the key, and later turns on it wait for it
        // The name is a beginning: waits for earlier changes of every key that begins with it,
        // holds up nothing.
        reads_every,
        // The same, passing over an earlier change that still waits for another turn (its own
        // earlier changes): it has not acted, and may wait on what this turn doesn't read. Once
        // that other turn ends, the change is waited for like any.
        reads_every_acting,
    };
    struct Key {
        std::string name;
        Access access = Access::reads;
    };

    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

        // Its place in arrival order, counted from 1; 0 for a turn never taken.
        std::uint64_t number() const { return number_; }
        // Waits until every earlier turn that changes one of its keys has ended; false when
        // `stop` was requested first.
        bool wait(const std::stop_token& stop) const;
        // Ends the turn: later turns stop waiting for it. The destructor does the same.
        void end();

      private:
        friend class Turns;
        struct State;
        std::shared_ptr<State> state_;
        std::uint64_t number_ = 0;
        std::vector<Key> keys_;
    };

    Turns();

    // The next turn, after every turn taken before; call it as the request arrives.
    Turn take(std::vector<Key> keys);

  private:
    std::shared_ptr<Turn::State> state_;
};

}  // namespace core
