#include "server/UniqueIds.h"

#include <algorithm>
#include <limits>

#include "server/ServiceError.h"

namespace ns {

namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

}  // namespace

// TryTake and Take rely on these limits without testing them, so the caller runs this first.
void TUniqueIds::Check(const std::string& field, int64_t increment) {
    if (field.empty() || field.size() > static_cast<size_t>(kMaxFieldLength))
        throw TServiceError(seBadCounterName, "FIELD must name a counter in 1 to " +
                                                  std::to_string(kMaxFieldLength) + " bytes");
    if (increment < 1) throw TServiceError(seBadIdIncrement, "IDINC must be at least 1");
}

std::shared_ptr<TUniqueIds::TCounter> TUniqueIds::Find(const std::string& field,
                                                       const std::string* maker) {
    MutexLock guard(mapLock_);
    const auto it = counters_.find(field);
    if (it != counters_.end()) return it->second;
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
    auto counter = counters_.emplace(field, std::make_shared<TCounter>(*maker)).first->second;
    ++madeBy_[*maker];
    return counter;
}

void TUniqueIds::Forget(const std::string& field, const TCounter* counter) {
    MutexLock guard(mapLock_);
    const auto it = counters_.find(field);
    if (it == counters_.end() || it->second.get() != counter) return;
    counters_.erase(it);
    const auto made = madeBy_.find(counter->Maker);
    if (made != madeBy_.end() && --made->second <= 0) madeBy_.erase(made);
}

bool TUniqueIds::TryTake(const std::string& field, int64_t increment, int64_t& value) {
    const std::shared_ptr<TCounter> counter = Find(field, nullptr);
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
    const std::shared_ptr<TCounter> counter = Find(field, &maker);
    MutexLock guard(counter->Lock);
    if (counter->Loaded && counter->Last > kLargest - increment)
        throw TServiceError(seCounterExhausted, "The counter has no numbers left");
    if (counter->Loaded && counter->Last + increment <= counter->Limit) {
        counter->Last += increment;
        return counter->Last;
    }
    // A block that covers the increment, durable before any of it is handed out.
    TIdBlock block;
    try {
        block = storage.TakeIds(field, std::max(blockSize_, increment));
    } catch (const TServiceError& e) {
        // A thread that found the counter before it was forgotten takes a block of its
        // own for it: its numbers are still unique.
        if (!counter->Loaded && e.Code == seTooManyCounters) Forget(field, counter.get());
        throw;
    }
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
