/*
 * Nothing to block on Windows; m_old is just zeroed.
 */
#include "thread_signals.h"

namespace vizor {

TerminationSignalsHeld::TerminationSignalsHeld() : m_old{} {}
TerminationSignalsHeld::~TerminationSignalsHeld() = default;

}  // namespace vizor
