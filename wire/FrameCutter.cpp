#include "wire/FrameCutter.h"

#include <algorithm>
#include <cstring>

#include "encoding/Coding.h"

namespace ns {

using packet_format::kFramePrefixSize;

TFrameCutter::TCut TFrameCutter::Cut(const uint8_t* data, size_t size, TMemoryStream& payload) {
    if (bad_) return {0, kBadPrefix};
    size_t used = 0;
    if (payloadSize_ == 0) {
        const size_t n = std::min(static_cast<size_t>(kFramePrefixSize - prefixHave_), size);
        if (n > 0) std::memcpy(prefix_ + prefixHave_, data, n);
        prefixHave_ += static_cast<int32_t>(n);
        used = n;
        if (prefixHave_ < kFramePrefixSize) return {used, kNeedMore};
        prefixHave_ = 0;
        // Subtracted in 64 bits, so a very negative prefix cannot overflow. A prefix of 18 gives a
        // 14-byte payload; 4 gives 0 and is refused.
        const int64_t length = int64_t{DecodeFixedInt32(prefix_)} - kFramePrefixSize;
        // Checked before anything is allocated for it. Bad also while sizing, in case that
        // raises.
        bad_ = true;
        if (length <= 0 || (maxPayloadSize_ > 0 && length > maxPayloadSize_))
            return {used, kBadPrefix};
        payload.SetSize(length);
        payload.SetPosition(0);
        bad_ = false;
        payloadSize_ = static_cast<int32_t>(length);
        collected_ = 0;
    }
    // Straight into place: the payload memory has its full size already.
    const size_t n = std::min(static_cast<size_t>(payloadSize_ - collected_), size - used);
    if (n > 0) std::memcpy(payload.Memory() + collected_, data + used, n);
    collected_ += static_cast<int32_t>(n);
    used += n;
    if (collected_ < payloadSize_) return {used, kNeedMore};
    // Zero sends the next call back to collecting a prefix.
    payloadSize_ = 0;
    collected_ = 0;
    return {used, kComplete};
}

uint8_t* TFrameCutter::Room(TMemoryStream& payload, size_t& room) const {
    room = 0;
    if (bad_ || payloadSize_ == 0) return nullptr;
    room = static_cast<size_t>(payloadSize_ - collected_);
    return payload.Memory() + collected_;
}

TFrameCutter::TResult TFrameCutter::Filled(size_t n) {
    collected_ += static_cast<int32_t>(std::min(n, static_cast<size_t>(payloadSize_ - collected_)));
    if (collected_ < payloadSize_) return kNeedMore;
    payloadSize_ = 0;
    collected_ = 0;
    return kComplete;
}

void TFrameCutter::Reset() {
    prefixHave_ = 0;
    payloadSize_ = 0;
    collected_ = 0;
    bad_ = false;
}

}  // namespace ns
