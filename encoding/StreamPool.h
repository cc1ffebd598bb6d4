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

std::unique_ptr<TmList> NewMessageList(const TListStreamHooks* request = nullptr);
// Frees (or pools) the list; the variable ends empty.
void ReleaseMessageList(std::unique_ptr<TmList>& list);
// keep false: the stream is emptied first. Then freed (or pooled).
void ReleaseStream(std::unique_ptr<TMemoryStream> stream, bool keep);

}  // namespace ns
