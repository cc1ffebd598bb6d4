#include "transport/ByteReaderClient.h"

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
    if (!lock) return FeedChunk(buffer, count);
    RecursiveMutexLock guard(feedLock_);
    return FeedChunk(buffer, count);
}

bool TByteReaderClient::FeedChunk(const uint8_t* buffer, int32_t count) {
    if (Failed()) return true;

    Cursor mine{buffer, count, resets_};
    Cursor* outer = active_;
    struct Restore {
        Cursor*& slot;
        Cursor* previous;
        const std::function<void()>& feedEnd;
        ~Restore() {
            slot = previous;
            if (feedEnd) feedEnd();
        }
    } restore{active_, outer, OnFeedEnd};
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
        const bool atPrefix = cutter_.PayloadSize() == 0;
        cutter_.SetMaxPayloadSize(MaxPacketSize.load());
        const TFrameCutter::TCut cut = cutter_.Cut(in.p, static_cast<size_t>(in.left), *buffer_);
        in.p += cut.Consumed;
        in.left -= static_cast<int64_t>(cut.Consumed);
        if (cut.Result == TFrameCutter::kBadPrefix) {
            Fail();
            buffer_->Clear();
            return;
        }
        if (atPrefix && cut.Result == TFrameCutter::kNeedMore && cutter_.Collected() == 0) {
            // The input ended inside the prefix or right after it.
            if (cutter_.PayloadSize() > 0) Progress(0, cutter_.PayloadSize());
            break;
        }
        if (atPrefix) ++pendingPrefixReports;
        if (cut.Result == TFrameCutter::kNeedMore) {
            Progress(cutter_.Collected(), cutter_.PayloadSize());
            break;
        }
        const int64_t size = buffer_->GetSize();
        Progress(size, size);
        // The cutter is back at a prefix before the handler runs, so input fed from inside
        // the handler starts a new packet.
        std::unique_ptr<TMemoryStream> packet = std::move(buffer_);
        buffer_ = std::make_unique<TMemoryStream>();
        if (OnPacket) OnPacket(tag_.load(), packet);
        if (in.resets != resets_) {
            in.left = 0;  // reset from inside the handler: the rest belongs to the old link
            return;
        }
    }
    while (pendingPrefixReports-- > 0 && !Failed())
        if (cutter_.PayloadSize() > 0) Progress(cutter_.Collected(), cutter_.PayloadSize());
}

}  // namespace ns
