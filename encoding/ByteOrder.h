/*
 * Builds values by shifting single bytes, so p needs no alignment; the signed and 64-bit forms go
 * through LoadU32 and StoreU32. The caller guarantees the 4 or 8 bytes.
 */
#pragma once
// Little-endian loads and stores on raw memory, independent of the host's byte order.
#include <bit>
#include <cstdint>
#include <cstring>

namespace ns::le {

// Bytes 78 56 34 12 load as 0x12345678.
inline uint32_t LoadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t LoadI32(const uint8_t* p) {
    return static_cast<int32_t>(LoadU32(p));
}
inline uint64_t LoadU64(const uint8_t* p) {
    // The high half is widened first: shifting a 32-bit value by 32 is undefined.
    return LoadU32(p) | uint64_t(LoadU32(p + 4)) << 32;
}
inline int64_t LoadI64(const uint8_t* p) {
    return static_cast<int64_t>(LoadU64(p));
}

inline void StoreU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void StoreI32(uint8_t* p, int32_t v) {
    StoreU32(p, static_cast<uint32_t>(v));
}
inline void StoreU64(uint8_t* p, uint64_t v) {
    StoreU32(p, uint32_t(v));
    StoreU32(p + 4, uint32_t(v >> 32));
}

}  // namespace ns::le
