#pragma once
// Shared setup of the fuzz targets: the input as a memory stream, and a lower inflate bound
// so that inputs that inflate without end are refused quickly.
#include <cstddef>
#include <cstdint>

#include "encoding/MessageList.h"
#include "encoding/Stream.h"

namespace ns::fuzz {

inline void Setup() {
    SetMaxInflatedSize(int64_t(8) << 20);
}

inline void Fill(TMemoryStream& stream, const uint8_t* data, size_t size) {
    if (size > 0) stream.WriteBuffer(data, static_cast<int64_t>(size));
    stream.SetPosition(0);
}

}  // namespace ns::fuzz
