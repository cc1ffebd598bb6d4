#pragma once
// Fixed-width little-endian integers in byte buffers, whatever the host's byte order. Every
// integer of the wire and file formats is written and read through these.
//
// Encode* store exactly 4 or 8 bytes at dst; Decode* load as many from src. Nothing is
// checked: the caller makes sure the bytes are there. Signed values travel in two's
// complement.
#include <cstdint>

namespace ns {

inline void EncodeFixed32(uint8_t* dst, uint32_t value) {
    dst[0] = uint8_t(value);
    dst[1] = uint8_t(value >> 8);
    dst[2] = uint8_t(value >> 16);
    dst[3] = uint8_t(value >> 24);
}

inline void EncodeFixed64(uint8_t* dst, uint64_t value) {
    EncodeFixed32(dst, uint32_t(value));
    EncodeFixed32(dst + 4, uint32_t(value >> 32));
}

inline uint32_t DecodeFixed32(const uint8_t* src) {
    return uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 |
           uint32_t(src[3]) << 24;
}

inline uint64_t DecodeFixed64(const uint8_t* src) {
    return DecodeFixed32(src) | uint64_t(DecodeFixed32(src + 4)) << 32;
}

inline void EncodeFixedInt32(uint8_t* dst, int32_t value) {
    EncodeFixed32(dst, static_cast<uint32_t>(value));
}

inline void EncodeFixedInt64(uint8_t* dst, int64_t value) {
    EncodeFixed64(dst, static_cast<uint64_t>(value));
}

inline int32_t DecodeFixedInt32(const uint8_t* src) {
    return static_cast<int32_t>(DecodeFixed32(src));
}

inline int64_t DecodeFixedInt64(const uint8_t* src) {
    return static_cast<int64_t>(DecodeFixed64(src));
}

}  // namespace ns
