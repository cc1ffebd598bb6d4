#pragma once
// Where code obtains and gives back message lists and memory streams. Both pools are
// build switches, off as built: lists are then created and freed directly and released
// streams are emptied and freed.
#include <memory>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"

#ifndef NS_USE_LIST_POOL
#define NS_USE_LIST_POOL 0
#endif
#ifndef NS_USE_STREAM_POOL
#define NS_USE_STREAM_POOL 0
#endif

namespace ns {

inline constexpr bool UseListPool = NS_USE_LIST_POOL != 0;
inline constexpr bool UseStreamPool = NS_USE_STREAM_POOL != 0;

// Give-back functions. ReleaseMessageList frees (or pools) the list; the variable ends
// empty. ReleaseStream with keep false empties the stream first, then frees (or pools) it.
void ReleaseMessageList(std::unique_ptr<TmList>& list);
void ReleaseStream(std::unique_ptr<TMemoryStream> stream, bool keep);

// Deleters that give the object back through the functions above (a stream unkept).
struct TmListReleaser {
    void operator()(TmList* list) const noexcept;
};
struct TStreamReleaser {
    void operator()(TMemoryStream* stream) const noexcept;
};

// Owning handles: whatever way the holder's scope ends, the object goes back.
using TmListPtr = std::unique_ptr<TmList, TmListReleaser>;
using TStreamPtr = std::unique_ptr<TMemoryStream, TStreamReleaser>;

TmListPtr NewMessageList(const TListStreamHooks* request = nullptr);
TStreamPtr NewMemoryStream();
// Gives the list back now rather than at the end of the holder's scope.
inline void ReleaseMessageList(TmListPtr& list) {
    list.reset();
}

}  // namespace ns
