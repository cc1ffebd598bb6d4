#include "request/LockRenewal.h"

#include <cstdint>
#include <utility>

namespace ns {

std::optional<std::chrono::milliseconds> TLockRenewal::IntervalFor(const TServerLock& settings,
                                                                   bool briefcase) {
    if (!settings.AutoRepeat || settings.LockName.empty() || settings.Interval < 0 || briefcase)
        return std::nullopt;
    if (settings.Interval == 0) return kShortestInterval;
    return std::chrono::milliseconds(int64_t{settings.Interval} * 1000);
}

TLockRenewal::~TLockRenewal() {
    Stop();
}

void TLockRenewal::Start(std::shared_ptr<TServerLockThread> thread) {
    Stop();
    MutexLock lock(lock_);
    running_ = std::move(thread);
}

void TLockRenewal::Stop() {
    std::shared_ptr<TServerLockThread> stopping;
    {
        MutexLock lock(lock_);
        stopping.swap(running_);
    }
    if (stopping) stopping->StopAndWait();
}

std::shared_ptr<TServerLockThread> TLockRenewal::Current() const {
    MutexLock lock(lock_);
    return running_;
}

}  // namespace ns
