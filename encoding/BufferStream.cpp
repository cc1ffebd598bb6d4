#include "encoding/BufferStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "system/NsErrors.h"

namespace ns {

// A null block or a negative size gives capacity 0: reads then return 0 and writing even one byte
// raises.
TCustomBufStream::TCustomBufStream(void* block, int64_t size, bool ownsMemory, bool globalMemory)
    : GlobalMemory(globalMemory),
      OwnsMemory(ownsMemory),
      capacity_(size < 0 || !block ? 0 : size),
      size_(capacity_),
      block_(static_cast<uint8_t*>(block)) {}

TCustomBufStream::~TCustomBufStream() {
    if (OwnsMemory) std::free(block_);
}

int64_t TCustomBufStream::Read(void* buffer, int64_t count) {
    if (count <= 0 || position_ >= size_) return 0;
    int64_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, block_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TCustomBufStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    // With capacity 10, size 4 and position 3, five bytes end at 8 and fit; eight would end at 11
    // and raise before anything is copied.
    if (position_ + count > size_ && position_ + count > capacity_)
        throw EStreamError("Out of memory. There is no capacity to write this data.");
    std::memcpy(block_ + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    if (position_ > size_) size_ = position_;
    return count;
}

int64_t TCustomBufStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t base = origin == SeekOrigin::Begin     ? 0
                   : origin == SeekOrigin::Current ? position_
                                                   : size_;
    position_ = std::clamp<int64_t>(base + offset, 0, size_);
    return position_;
}

void TCustomBufStream::SetSize(int64_t newSize) {
    size_ = std::clamp<int64_t>(newSize, 0, capacity_);
    if (position_ > size_) position_ = size_;
}

}  // namespace ns
