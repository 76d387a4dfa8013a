#include "owning_thread.h"

#include <cassert>
#include <cstdlib>

namespace vizor {

void OwningThread::Claim(std::thread::id me) const {
    std::thread::id none;
    if (m_owner.compare_exchange_strong(none, me) || none == me) return;
    Misused("called from a thread other than the one that drives it");
}

void Misused(const char* what) {
    // `what` stays in the frame for a debugger.
    assert(what == nullptr && "a programming error: see Misused's caller");
    (void)what;
    std::abort();
}

}  // namespace vizor
