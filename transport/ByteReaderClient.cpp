#include "transport/ByteReaderClient.h"

#include <cstring>
#include <new>

#include "transport/PacketTypes.h"

namespace ns {

void TByteReaderClient::Progress(int64_t cur, int64_t total) {
    if (OnProgress && !Failed()) OnProgress(static_cast<uint32_t>(cur), static_cast<uint32_t>(total));
}

// Handles the whole chunk in one loop. Where a chunk completes a length prefix and goes on
// into the payload, the rest is handled as a nested feed would, and the prefix step still
// reports progress afterwards (so such a chunk reports the same progress twice).
bool TByteReaderClient::Feed(const uint8_t* buffer, int32_t count, bool lock) {
    if (Failed() || count < 1 || !buffer) return true;
    std::unique_lock<std::recursive_mutex> guard(feedLock_, std::defer_lock);
    if (lock) guard.lock();
    if (Failed()) return true;

    const uint8_t* p = buffer;
    int64_t left = count;
    int pendingPrefixReports = 0;
    try {
        if (!buffer_) buffer_ = std::make_unique<TMemoryStream>();
        while (left > 0 && !Failed()) {
            if (expected_ == 0) {
                const int64_t need = 4 - prefixHave_;
                if (left < need) {
                    std::memcpy(prefix_ + prefixHave_, p, static_cast<size_t>(left));
                    prefixHave_ += static_cast<int32_t>(left);
                    left = 0;
                    break;
                }
                std::memcpy(prefix_ + prefixHave_, p, static_cast<size_t>(need));
                p += need;
                left -= need;
                prefixHave_ = 0;
                const int64_t payloadSize = int64_t(GetInt32LE(prefix_)) - 4;
                const int32_t limit = MaxPacketSize.load();
                if (payloadSize <= 0 || (limit > 0 && payloadSize > limit)) {
                    Fail();
                    buffer_->Clear();
                    return false;
                }
                expected_ = static_cast<int32_t>(payloadSize);
                buffer_->Clear();
                buffer_->SetSize(expected_);  // the payload memory, allocated once
                buffer_->SetPosition(0);
                if (left > 0) {
                    ++pendingPrefixReports;
                    continue;
                }
                Progress(buffer_->Position(), expected_);
                break;
            }
            const int64_t need = expected_ - buffer_->Position();
            if (left < need) {
                buffer_->WriteBuffer(p, left);
                left = 0;
                Progress(buffer_->Position(), expected_);
                break;
            }
            buffer_->WriteBuffer(p, need);
            p += need;
            left -= need;
            buffer_->SetPosition(0);
            Progress(expected_, expected_);
            if (OnPacket) OnPacket(tag_.load(), buffer_);
            if (Failed()) return false;
            if (!buffer_) buffer_ = std::make_unique<TMemoryStream>();
            buffer_->Clear();
            expected_ = 0;
        }
        while (pendingPrefixReports-- > 0 && !Failed())
            if (expected_ > 0) Progress(buffer_->Position(), expected_);
    } catch (...) {
        // Also an allocation failure for a huge length: the link's data can no longer be cut.
        Fail();
        return false;
    }
    return !Failed();
}

}  // namespace ns
