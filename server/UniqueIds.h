#pragma once
// Unique numbers per counter name, handed out from memory in blocks that are taken from the
// storage durably first (hi/lo): a restart goes on above the last block taken, and servers
// sharing a storage each take blocks of their own, so a number is never handed out twice and
// at most one block's rest is skipped per server. Safe from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/Storage.h"
#include "system/Mutex.h"

namespace ns {

class TUniqueIds {
public:
    TUniqueIds(int64_t blockSize, int32_t maxCounters, int32_t maxCountersPerUser)
        : blockSize_(blockSize),
          maxCounters_(maxCounters),
          maxCountersPerUser_(maxCountersPerUser) {}

    // Raises TServiceError for an empty or too long field, or an increment below 1.
    static void Check(const std::string& field, int64_t increment);
    // Advances field by increment and returns the new value (the caller owns the numbers
    // above the previous one up to it) when the block in memory covers it; false when the
    // storage must be asked first, or another thread is asking it. Never blocks.
    bool TryTake(const std::string& field, int64_t increment, int64_t& value);
    // The same, reserving a further block from storage when needed. A field not yet in
    // memory becomes a counter made by maker (a user's key, of bounded size), who may make
    // only so many.
    int64_t Take(TStorage& storage, const std::string& field, int64_t increment,
                 const std::string& maker);

    static constexpr int32_t kMaxFieldLength = 256;

private:
    struct TCounter {
        explicit TCounter(std::string maker) : Maker(std::move(maker)) {}
        const std::string Maker;
        Mutex Lock;  // a leaf; held while a block is reserved
        bool Loaded NS_GUARDED_BY(Lock) = false;
        int64_t Last NS_GUARDED_BY(Lock) = 0;   // the last number handed out
        int64_t Limit NS_GUARDED_BY(Lock) = 0;  // the last number of the block in memory
    };
    // The counter of field; made by maker when there is none and maker is given.
    std::shared_ptr<TCounter> Find(const std::string& field, const std::string* maker);
    // Forgets a counter whose first block the storage refused (its bound over every run
    // and instance), so that refused names hold neither memory nor a maker's share.
    void Forget(const std::string& field, const TCounter* counter);

    const int64_t blockSize_;
    const int32_t maxCounters_;
    const int32_t maxCountersPerUser_;
    Mutex mapLock_;  // a leaf
    std::unordered_map<std::string, std::shared_ptr<TCounter>> counters_ NS_GUARDED_BY(mapLock_);
    // How many counters each user made. Counters are dropped only when the storage refused
    // them, and these with them; there are no more of them than counters.
    std::unordered_map<std::string, int32_t> madeBy_ NS_GUARDED_BY(mapLock_);
};

}  // namespace ns
