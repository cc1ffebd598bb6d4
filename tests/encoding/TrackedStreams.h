#pragma once
// Streams that report how they end, for ownership and release tests.
#include <cstdint>

#include "encoding/Stream.h"
#include "system/NsErrors.h"

namespace ns::test {

// Records its size at destruction (-1 while alive).
class TrackedMemoryStream : public TMemoryStream {
public:
    explicit TrackedMemoryStream(int64_t* sizeAtDeath) : sizeAtDeath_(sizeAtDeath) {
        *sizeAtDeath_ = -1;
    }
    ~TrackedMemoryStream() override { *sizeAtDeath_ = GetSize(); }

private:
    int64_t* sizeAtDeath_;
};

// A stream that is not a memory stream: fixed content, flags its destruction.
class TrackedOtherStream : public TStream {
public:
    TrackedOtherStream(bool* destroyed, int64_t size, bool failReads = false)
        : destroyed_(destroyed), size_(size), failReads_(failReads) {
        *destroyed_ = false;
    }
    ~TrackedOtherStream() override { *destroyed_ = true; }
    int64_t Read(void* buffer, int64_t count) override {
        if (failReads_) throw EStreamError("Stream read error");
        int64_t n = std::min(count, size_ - pos_);
        if (n <= 0) return 0;
        for (int64_t i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = uint8_t(pos_ + i);
        pos_ += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, SeekOrigin origin) override {
        pos_ = (origin == SeekOrigin::Begin     ? 0
                : origin == SeekOrigin::Current ? pos_
                                                : size_) +
               offset;
        return pos_;
    }

private:
    bool* destroyed_;
    int64_t size_;
    bool failReads_;
    int64_t pos_ = 0;
};

}  // namespace ns::test
