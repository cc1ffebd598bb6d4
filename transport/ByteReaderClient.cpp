#include "transport/ByteReaderClient.h"

#include <algorithm>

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

void TByteReaderClient::Deliver() {
    const int64_t size = buffer_->GetSize();
    Progress(size, size);
    // The cutter is back at a prefix before the handler runs, so input fed from inside the
    // handler starts a new packet.
    std::unique_ptr<TMemoryStream> packet = std::move(buffer_);
    buffer_ = std::make_unique<TMemoryStream>();
    if (OnPacket) OnPacket(tag_.load(), packet);
}

bool TByteReaderClient::AtFrameStart() {
    RecursiveMutexLock guard(feedLock_);
    return cutter_.PayloadSize() == 0 && cutter_.Collected() == 0 && !cutter_.Bad() &&
           !(active_ && active_->left > 0);
}

bool TByteReaderClient::ReceiveInPlace(
    const std::function<int32_t(uint8_t* at, int32_t room)>& receive, int32_t minRoom,
    int32_t& got) {
    got = 0;
    RecursiveMutexLock guard(feedLock_);
    if (Failed() || !buffer_ || (active_ && active_->left > 0)) return false;
    size_t room = 0;
    uint8_t* at = cutter_.Room(*buffer_, room);
    if (!at || room < static_cast<size_t>(std::max(minRoom, 1))) return false;

    // As a Feed of the bytes received: no earlier input is left, and a Feed nested in the
    // handler finds none either.
    Cursor mine{nullptr, 0, resets_};
    Cursor* outer = active_;
    struct Restore {
        Cursor*& slot;
        Cursor* previous;
        const std::function<void()>& feedEnd;
        ~Restore() {
            slot = previous;
            if (feedEnd) feedEnd();
        }
    };
    got = receive(at, static_cast<int32_t>(std::min<size_t>(room, 0x7FFFFFFF)));
    if (got <= 0) return true;
    Restore restore{active_, outer, OnFeedEnd};
    active_ = &mine;
    try {
        if (cutter_.Filled(static_cast<size_t>(got)) == TFrameCutter::kNeedMore)
            Progress(cutter_.Collected(), cutter_.PayloadSize());
        else
            Deliver();
    } catch (...) {
        Fail();
    }
    return true;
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
        Deliver();
        if (in.resets != resets_) {
            in.left = 0;  // reset from inside the handler: the rest belongs to the old link
            return;
        }
    }
    while (pendingPrefixReports-- > 0 && !Failed())
        if (cutter_.PayloadSize() > 0) Progress(cutter_.Collected(), cutter_.PayloadSize());
}

}  // namespace ns
