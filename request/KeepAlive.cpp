#include "request/KeepAlive.h"

#include <utility>

namespace ns {

TKeepAlive::~TKeepAlive() {
    Stop();
}

void TKeepAlive::Start(std::shared_ptr<TnsPingThread> ping) {
    Stop();
    MutexLock lock(lock_);
    running_ = std::move(ping);
}

void TKeepAlive::Stop() {
    std::shared_ptr<TnsPingThread> stopping[2];
    {
        MutexLock lock(lock_);
        stopping[0].swap(running_);
        stopping[1].swap(stopped_);
        for (auto& ping : stopping) {
            if (ping && ping->IsCurrentThread()) {
                ping->Stop();
                stopped_ = std::move(ping);
            }
        }
    }
    // Joined outside the lock: the thread's handlers may read Current meanwhile.
    for (auto& ping : stopping)
        if (ping) ping->StopAndWait();
}

std::shared_ptr<TnsPingThread> TKeepAlive::Current() const {
    MutexLock lock(lock_);
    return running_;
}

bool TKeepAlive::Hold(bool pause) {
    auto ping = Current();
    if (!ping) return true;
    const bool wasPaused = !ping->Enabled();
    if (pause == ping->Enabled()) ping->SetEnabled(!pause);
    return wasPaused;
}

void TKeepAlive::ResetSilence() {
    if (auto ping = Current()) ping->ResetSilence();
}

}  // namespace ns
