#pragma once
// A stream over a memory block that someone else allocated; it reads and writes within the
// block's capacity and never grows it.
#include <cstdint>

#include "encoding/Stream.h"

namespace ns {

class TCustomBufStream : public TStream {
public:
    // block: size bytes, all writable (Capacity) and all counted as content. ownsMemory:
    // free the block with std::free on destruction (globalMemory: it came from the global
    // allocator, which here is the same heap).
    TCustomBufStream(void* block, int64_t size, bool ownsMemory, bool globalMemory = false);
    ~TCustomBufStream() override;
    TCustomBufStream(const TCustomBufStream&) = delete;
    TCustomBufStream& operator=(const TCustomBufStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    // Raises EStreamError("Out of memory. There is no capacity to write this data.") past
    // Capacity.
    int64_t Write(const void* buffer, int64_t count) override;
    // Clamped to 0 .. size.
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetSize() override { return size_; }
    // Clamped to Capacity; the position is pulled back to the size.
    void SetSize(int64_t newSize) override;

    int64_t Capacity() const { return capacity_; }
    uint8_t* Memory() { return block_; }

    bool GlobalMemory;
    bool OwnsMemory;

private:
    int64_t capacity_;
    int64_t size_;
    uint8_t* block_;
    int64_t position_ = 0;
};

class TnsBufferStream : public TCustomBufStream {
public:
    using TCustomBufStream::TCustomBufStream;
};

}  // namespace ns
