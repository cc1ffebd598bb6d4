#include "request/RequestScope.h"

#include <exception>
#include <utility>

#include "system/Cleanup.h"

namespace ns {

TRequestScope::TRequestScope(RecursiveMutex& lock, std::atomic<bool>& busy,
                             std::atomic<std::thread::id>& runningThread)
    : lock_(lock), busy_(busy), runningThread_(runningThread) {
    lock_.Lock();
    busyBefore_ = busy_.load();
    threadBefore_ = runningThread_.load();
    busy_.store(true);
}

TRequestScope::~TRequestScope() {
    if (!held_) return;
    try {
        End();
    } catch (...) {
        // The error that is leaving the scope, if any, is the one to report.
    }
}

void TRequestScope::Enter() {
    runningThread_.store(std::this_thread::get_id());
    busy_.store(true);
}

// Leave lets go of the lock on every way out of End.
void TRequestScope::End() NS_NO_THREAD_SAFETY_ANALYSIS {
    auto leave = Cleanup([this] { Leave(); });
    std::function<void()> ending = std::move(ending_);
    if (ending) ending();
}

void TRequestScope::Leave() NS_NO_THREAD_SAFETY_ANALYSIS {
    held_ = false;
    runningThread_.store(threadBefore_);
    busy_.store(busyBefore_);
    lock_.Unlock();
}

}  // namespace ns
