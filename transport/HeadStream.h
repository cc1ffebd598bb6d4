#pragma once
// A read-only stream presenting a short head block (the length prefix) followed by an
// inner stream, so a payload is sent without copying it behind its prefix.
#include <cstdint>
#include <vector>

#include "encoding/Stream.h"

namespace ns {

class TCustomHeadStream : public TStream {
public:
    // inner: the payload; ownsStream: free it with this stream.
    TCustomHeadStream(TStream* inner, bool ownsStream);
    ~TCustomHeadStream() override;
    TCustomHeadStream(const TCustomHeadStream&) = delete;
    TCustomHeadStream& operator=(const TCustomHeadStream&) = delete;

    void SetHead(const void* buffer, int32_t length);
    // The 4 little-endian bytes of value as the head.
    void SetHeadInteger(int32_t value);
    void ClearHead();
    int32_t HeadSize() const { return headSize_; }

    int64_t Read(void* buffer, int64_t count) override;
    // Not supported: raises EStreamError.
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    int64_t GetSize() override { return size_; }
    // Raises EStreamError("Can not change Size").
    void SetSize(int64_t newSize) override;

    bool OwnsStream;

private:
    std::vector<uint8_t> head_;
    int32_t headSize_ = 0;
    int64_t position_ = 0;
    int64_t size_ = 0;
    TStream* inner_;
};

class TnsHeadStream : public TCustomHeadStream {
public:
    using TCustomHeadStream::TCustomHeadStream;
};

}  // namespace ns
