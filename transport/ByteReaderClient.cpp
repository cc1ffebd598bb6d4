#include "transport/ByteReaderClient.h"

#include <cstring>
#include <new>

#include "encoding/Coding.h"
#include "transport/PacketTypes.h"

namespace ns {

void TByteReaderClient::Progress(int64_t cur, int64_t total) {
    if (OnProgress && !Failed())
        OnProgress(static_cast<uint32_t>(cur), static_cast<uint32_t>(total));
}

// Handles the whole chunk in one loop. Where a chunk completes a length prefix and goes on
// into the payload, the rest is handled as a nested feed would, and the prefix step still
// reports progress afterwards (so such a chunk reports the same progress twice).
bool TByteReaderClient::Feed(const uint8_t* buffer, int32_t count, bool lock) {
    if (Failed() || count < 1 || !buffer) return true;
    std::unique_lock<std::recursive_mutex> guard(feedLock_, std::defer_lock);
    if (lock) guard.lock();
    if (Failed()) return true;

    Cursor mine{buffer, count, resets_};
    Cursor* outer = active_;
    struct Restore {
        Cursor*& slot;
        Cursor* previous;
        ~Restore() { slot = previous; }
    } restore{active_, outer};
    try {
        if (!buffer_) buffer_ = std::make_unique<TMemoryStream>();
        if (outer && outer->resets == resets_) Process(*outer);  // the earlier bytes first
        active_ = &mine;
        if (!Failed()) Process(mine);
    } catch (...) {
        // Also an allocation failure for a huge length: the link's data can no longer be cut.
        Fail();
        return false;
    }
    return !Failed();
}

void TByteReaderClient::Process(Cursor& in) {
    int pendingPrefixReports = 0;
    while (in.left > 0 && !Failed()) {
        if (expected_ == 0) {
            const int64_t need = packet_format::kFramePrefixSize - prefixHave_;
            if (in.left < need) {
                std::memcpy(prefix_ + prefixHave_, in.p, static_cast<size_t>(in.left));
                prefixHave_ += static_cast<int32_t>(in.left);
                in.left = 0;
                break;
            }
            std::memcpy(prefix_ + prefixHave_, in.p, static_cast<size_t>(need));
            in.p += need;
            in.left -= need;
            prefixHave_ = 0;
            const int64_t payloadSize =
                int64_t(DecodeFixedInt32(prefix_)) - packet_format::kFramePrefixSize;
            const int32_t limit = MaxPacketSize.load();
            // Checked before anything is allocated for it.
            if (payloadSize <= 0 || (limit > 0 && payloadSize > limit)) {
                Fail();
                buffer_->Clear();
                return;
            }
            expected_ = static_cast<int32_t>(payloadSize);
            buffer_->Clear();
            buffer_->SetSize(expected_);  // the payload memory, allocated once
            collected_ = 0;
            if (in.left > 0) {
                ++pendingPrefixReports;
                continue;
            }
            Progress(collected_, expected_);
            break;
        }
        // Appended in place: the memory has the payload's full size already.
        const int64_t need = expected_ - collected_;
        if (in.left < need) {
            std::memcpy(buffer_->Memory() + collected_, in.p, static_cast<size_t>(in.left));
            collected_ += in.left;
            in.left = 0;
            Progress(collected_, expected_);
            break;
        }
        std::memcpy(buffer_->Memory() + collected_, in.p, static_cast<size_t>(need));
        collected_ = 0;
        in.p += need;
        in.left -= need;
        buffer_->SetPosition(0);
        Progress(expected_, expected_);
        // The reader is back at a prefix before the handler runs, so input fed from inside
        // the handler starts a new packet.
        std::unique_ptr<TMemoryStream> packet = std::move(buffer_);
        buffer_ = std::make_unique<TMemoryStream>();
        expected_ = 0;
        if (OnPacket) OnPacket(tag_.load(), packet);
        if (in.resets != resets_) {
            in.left = 0;  // reset from inside the handler: the rest belongs to the old link
            return;
        }
    }
    while (pendingPrefixReports-- > 0 && !Failed())
        if (expected_ > 0) Progress(collected_, expected_);
}

}  // namespace ns
