// The one thread a front end drives an object from. The first call claims
// it; a call from any other thread is a programming error. Such a call would
// race on the serial port, the image and the observers, and a race there can
// put a corrupt image on a panel; so it stops the program at once, in every
// build: a panel left half-written by a stop is taken back by a recovery.
#pragma once

#include <atomic>
#include <thread>

namespace vizor {

class OwningThread {
public:
    // Claims the object for the calling thread, or stops the program when
    // another thread has claimed it. One atomic load once claimed.
    void Check() const {
        const std::thread::id me = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == me) return;
        Claim(me);
    }

private:
    void Claim(std::thread::id me) const;

    mutable std::atomic<std::thread::id> m_owner{};
};

// A misuse the object cannot survive: asserts in a debug build (with the
// reason in the message), stops the program in every build.
[[noreturn]] void Misused(const char* what);

}  // namespace vizor
