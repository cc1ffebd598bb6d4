// Obtaining and giving back message lists and memory streams, directly or through pools.
#include "encoding/StreamPool.h"

#include "encoding/ListPools.h"

#include <new>

namespace ns {

std::unique_ptr<TmList> TNsmListPool::Acquire(const TListStreamHooks* request) {
    std::unique_ptr<TmList> list;
    {
        MutexLock guard(lock_);
        if (!lists_.empty()) {
            list = std::move(lists_.front());
            lists_.pop_front();
        }
    }
    if (!list) return std::make_unique<TmList>(request);
    list->CopyStreamHooks(request);
    return list;
}

// A list that cannot be added (no memory) is freed instead; the caller sees no error.
void TNsmListPool::Release(std::unique_ptr<TmList> list) {
    if (!list) return;
    list->Clear();
    MutexLock guard(lock_);
    try {
        lists_.push_back(std::move(list));
    } catch (const std::bad_alloc&) {
    }
}

size_t TNsmListPool::Count() {
    MutexLock guard(lock_);
    return lists_.size();
}

void TNsStreamPool::Release(std::unique_ptr<TMemoryStream> stream) {
    if (!stream) return;
    MutexLock guard(lock_);
    try {
        streams_.push_back(std::move(stream));
    } catch (const std::bad_alloc&) {
    }
}

size_t TNsStreamPool::Count() {
    MutexLock guard(lock_);
    return streams_.size();
}

TNsmListPool& ListPool() {
    // Built on the first call; C++ makes that initialisation happen once even when threads race to
    // it.
    static TNsmListPool pool;
    return pool;
}

TNsStreamPool& StreamPool() {
    static TNsStreamPool pool;
    return pool;
}

namespace detail {

template <bool Pooled>
std::unique_ptr<TmList> NewMessageList(const TListStreamHooks* request) {
    if constexpr (Pooled) return ListPool().Acquire(request);
    return std::make_unique<TmList>(request);
}

template <bool Pooled>
void ReleaseMessageList(std::unique_ptr<TmList>& list) {
    if (!list) return;
    if constexpr (Pooled) ListPool().Release(std::move(list));
    // Does nothing after pooling, where the move has already emptied list; without the pool this
    // is what frees it.
    list.reset();
}

template <bool Pooled>
void ReleaseStream(std::unique_ptr<TMemoryStream> stream, bool keep) {
    if (!stream) return;
    if (!keep) stream->Clear();
    // Without the pool the stream is freed when the parameter goes out of scope, kept or not.
    if constexpr (Pooled) StreamPool().Release(std::move(stream));
}

// Both forms are built whatever the switches say, so either can be linked against directly.
template std::unique_ptr<TmList> NewMessageList<false>(const TListStreamHooks*);
template std::unique_ptr<TmList> NewMessageList<true>(const TListStreamHooks*);
template void ReleaseMessageList<false>(std::unique_ptr<TmList>&);
template void ReleaseMessageList<true>(std::unique_ptr<TmList>&);
template void ReleaseStream<false>(std::unique_ptr<TMemoryStream>, bool);
template void ReleaseStream<true>(std::unique_ptr<TMemoryStream>, bool);

}  // namespace detail

void ReleaseMessageList(std::unique_ptr<TmList>& list) {
    detail::ReleaseMessageList<UseListPool>(list);
}

void ReleaseStream(std::unique_ptr<TMemoryStream> stream, bool keep) {
    detail::ReleaseStream<UseStreamPool>(std::move(stream), keep);
}

void TmListReleaser::operator()(TmList* list) const noexcept {
    std::unique_ptr<TmList> owned(list);
    ReleaseMessageList(owned);
}

void TStreamReleaser::operator()(TMemoryStream* stream) const noexcept {
    ReleaseStream(std::unique_ptr<TMemoryStream>(stream), false);
}

TmListPtr NewMessageList(const TListStreamHooks* request) {
    // Moves ownership to a handle with the releasing deleter; a plain unique_ptr would free the
    // list directly and bypass the pool.
    return TmListPtr(detail::NewMessageList<UseListPool>(request).release());
}

TStreamPtr NewMemoryStream() {
    return TStreamPtr(new TMemoryStream);
}

}  // namespace ns
