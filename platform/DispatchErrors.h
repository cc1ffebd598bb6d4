#pragma once
// An exception must not unwind through GLib's dispatch: callbacks stash it, and the pump
// that ran them rethrows it once the dispatch has returned.
#include <exception>

namespace ns {

// Keeps the first error of the current dispatch (per thread).
void StashDispatchError(std::exception_ptr error);
// Rethrows and clears a stashed error, if any.
void RethrowDispatchError();

}  // namespace ns
