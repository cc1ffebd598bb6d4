#include "transport/HeadStream.h"

#include <algorithm>
#include <cstring>

#include "encoding/Coding.h"
#include "system/NsErrors.h"

namespace ns {

TCustomHeadStream::TCustomHeadStream(TStream* inner, bool ownsStream)
    : OwnsStream(ownsStream), inner_(inner) {
    ClearHead();
}

TCustomHeadStream::~TCustomHeadStream() {
    if (OwnsStream) delete inner_;
}

void TCustomHeadStream::SetHead(const void* buffer, int32_t length) {
    if (length < 0) length = 0;
    if (static_cast<int32_t>(head_.size()) != length) head_.assign(static_cast<size_t>(length), 0);
    if (length > 0) std::memcpy(head_.data(), buffer, static_cast<size_t>(length));
    headSize_ = length;
    // The total is measured here and not on each query, so growth of the inner stream shows only
    // after the head is set or cleared again.
    size_ = length + (inner_ ? inner_->GetSize() : 0);
    position_ = 0;
    if (inner_) inner_->SetPosition(0);
}

void TCustomHeadStream::SetHeadInteger(int32_t value) {
    uint8_t bytes[4];
    EncodeFixedInt32(bytes, value);
    SetHead(bytes, 4);
}

void TCustomHeadStream::ClearHead() {
    head_.clear();
    head_.shrink_to_fit();
    headSize_ = 0;
    position_ = 0;
    size_ = inner_ ? inner_->GetSize() : 0;
    if (inner_) inner_->SetPosition(0);
}

int64_t TCustomHeadStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    if (position_ < headSize_) {
        int64_t n = std::min<int64_t>(count, headSize_ - position_);
        std::memcpy(out, head_.data() + position_, static_cast<size_t>(n));
        position_ += n;
        done = n;
        // A seek into the head leaves the inner stream where it was, so it is rewound here for the
        // payload to follow from its first byte.
        if (position_ >= headSize_ && inner_) inner_->SetPosition(0);
    }
    if (done < count && inner_) {
        while (done < count) {
            int64_t n = inner_->Read(out + done, count - done);
            if (n <= 0) break;
            done += n;
        }
        // Taken from the inner stream's own position: after a 4-byte head and 10 payload bytes it
        // is 14.
        position_ = headSize_ + inner_->Position();
    }
    return done;
}

int64_t TCustomHeadStream::Write(const void*, int64_t) {
    throw EStreamError("Stream write error");
}

int64_t TCustomHeadStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t base = origin == SeekOrigin::Begin     ? 0
                   : origin == SeekOrigin::Current ? position_
                                                   : size_;
    int64_t target = base + offset;
    if (target < 0) target = 0;
    if (target < headSize_ || !inner_) {
        position_ = std::min(target, size_);
    } else {
        // With a 4-byte head, target 10 becomes inner offset 6; target 4 is already the payload's
        // first byte.
        int64_t innerPos = inner_->Seek(target - headSize_, SeekOrigin::Begin);
        position_ = headSize_ + innerPos;
    }
    return position_;
}

void TCustomHeadStream::SetSize(int64_t) {
    throw EStreamError("Can not change Size");
}

}  // namespace ns
