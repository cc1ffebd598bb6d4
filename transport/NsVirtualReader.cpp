#include "transport/NsVirtualReader.h"

namespace ns {

TnsVirtualReader::~TnsVirtualReader() {
    failed_.store(true);
}

bool TnsVirtualReader::Feed(const uint8_t*, int32_t, bool) {
    return true;
}

void TnsVirtualReader::Reset() {
    RecursiveMutexLock guard(feedLock_);
    if (buffer_) buffer_->Clear();
    cutter_.Reset();
    ++resets_;
    failed_.store(false);
}

}  // namespace ns
