#pragma once
// The two optional pools behind NewMessageList / ReleaseMessageList / ReleaseStream.
// They exist in every build; the switches in StreamPool.h decide whether those functions
// use them.
#include <deque>
#include <memory>
#include <vector>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"
#include "system/Mutex.h"

namespace ns {

// Reuses message lists: a released list is cleared and handed out again.
class TNsmListPool {
public:
    // The first pooled list (its hooks replaced by the request's, or emptied), or a new one.
    std::unique_ptr<TmList> Acquire(const TListStreamHooks* request);
    void Release(std::unique_ptr<TmList> list);
    size_t Count();

private:
    Mutex lock_;  // a leaf
    std::deque<std::unique_ptr<TmList>> lists_ NS_GUARDED_BY(lock_);
};

// Only collects released streams; they are freed with the pool.
class TNsStreamPool {
public:
    TNsStreamPool() { streams_.reserve(kRoom); }
    void Release(std::unique_ptr<TMemoryStream> stream);
    size_t Count();

private:
    static constexpr size_t kRoom = 20480;
    Mutex lock_;  // a leaf
    std::vector<std::unique_ptr<TMemoryStream>> streams_ NS_GUARDED_BY(lock_);
};

// The process-wide instances, made on first use and destroyed at exit.
TNsmListPool& ListPool();
TNsStreamPool& StreamPool();

namespace detail {
// The two behaviours of the public helpers; Pooled selects the pool path. Both are built
// in every configuration so that each can be tested.
template <bool Pooled>
std::unique_ptr<TmList> NewMessageList(const TListStreamHooks* request);
template <bool Pooled>
void ReleaseMessageList(std::unique_ptr<TmList>& list);
template <bool Pooled>
void ReleaseStream(std::unique_ptr<TMemoryStream> stream, bool keep);
}  // namespace detail

}  // namespace ns
