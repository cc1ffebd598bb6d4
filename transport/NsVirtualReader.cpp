#include "transport/NsVirtualReader.h"

namespace ns {

TnsVirtualReader::~TnsVirtualReader() {
    failed_.store(true);
}

bool TnsVirtualReader::Feed(const uint8_t*, int32_t, bool) {
    return true;
}

void TnsVirtualReader::Reset() {
    std::lock_guard<std::recursive_mutex> guard(feedLock_);
    if (buffer_) buffer_->Clear();
    expected_ = 0;
    prefixHave_ = 0;
    collected_ = 0;
    ++resets_;
    failed_.store(false);
}

}  // namespace ns
