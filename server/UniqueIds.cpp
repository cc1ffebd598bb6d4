#include "server/UniqueIds.h"

#include <algorithm>
#include <limits>

#include "server/ServiceError.h"

namespace ns {

namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

}  // namespace

void TUniqueIds::Check(const std::string& field, int64_t increment) {
    if (field.empty() || field.size() > static_cast<size_t>(kMaxFieldLength))
        throw TServiceError(seBadCounterName, "FIELD must name a counter in 1 to " +
                                                  std::to_string(kMaxFieldLength) + " bytes");
    if (increment < 1) throw TServiceError(seBadIdIncrement, "IDINC must be at least 1");
}

TUniqueIds::TCounter* TUniqueIds::Find(const std::string& field, const std::string* maker) {
    MutexLock guard(mapLock_);
    const auto it = counters_.find(field);
    if (it != counters_.end()) return it->second.get();
    if (!maker) return nullptr;
    // Without a share per user, one user could take every counter from all others.
    const auto made = madeBy_.find(*maker);
    if (made != madeBy_.end() && made->second >= maxCountersPerUser_)
        throw TServiceError(
            seTooManyUserCounters,
            "A user may make at most " + std::to_string(maxCountersPerUser_) + " counters");
    if (counters_.size() >= static_cast<size_t>(maxCounters_))
        throw TServiceError(seTooManyCounters,
                            "At most " + std::to_string(maxCounters_) + " counters are kept");
    TCounter* counter = counters_.emplace(field, std::make_unique<TCounter>()).first->second.get();
    ++madeBy_[*maker];
    return counter;
}

bool TUniqueIds::TryTake(const std::string& field, int64_t increment, int64_t& value) {
    TCounter* counter = Find(field, nullptr);
    if (!counter) return false;
    if (!counter->Lock.TryLock()) return false;
    MutexLock guard(counter->Lock, std::adopt_lock);
    if (!counter->Loaded) return false;
    if (counter->Last > counter->Limit - increment) return false;
    counter->Last += increment;
    value = counter->Last;
    return true;
}

int64_t TUniqueIds::Take(TStorage& storage, const std::string& field, int64_t increment,
                         const std::string& maker) {
    TCounter* counter = Find(field, &maker);
    MutexLock guard(counter->Lock);
    if (counter->Loaded && counter->Last > kLargest - increment)
        throw TServiceError(seCounterExhausted, "The counter has no numbers left");
    if (counter->Loaded && counter->Last + increment <= counter->Limit) {
        counter->Last += increment;
        return counter->Last;
    }
    // A block that covers the increment, durable before any of it is handed out.
    const TIdBlock block = storage.TakeIds(field, std::max(blockSize_, increment));
    // Right after the block in memory: its rest is used; else (a first use, or other
    // servers took the numbers between) what is left of it is skipped.
    if (!counter->Loaded || block.After != counter->Limit) counter->Last = block.After;
    counter->Loaded = true;
    counter->Limit = block.Last;
    if (counter->Last > block.Last - increment)
        throw TServiceError(seCounterExhausted, "The counter has no numbers left");
    counter->Last += increment;
    return counter->Last;
}

}  // namespace ns
