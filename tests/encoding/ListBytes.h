/*
 * Assembles the bytes of a saved list from the inside out: Entry results are joined into a Body,
 * and Saved puts a 28-byte Header before it and an optional file tail after it. Body and Header
 * write the count and size they are given without checking them, so malformed lists can be built
 * too. The size that Saved puts in the header is that of the body after compression, without the
 * tail.
 */
#pragma once
// Builders for saved message lists, written out field by field.
#include <zlib.h>

#include "tests/encoding/ByteHelpers.h"

namespace ns::test {

inline Bytes Entry(int32_t id, const std::string& name, uint8_t kind, const Bytes& payload) {
    return Concat({Le32(id), LongStr(name), Bytes{kind}, payload});
}

inline Bytes SizedPayload(const Bytes& data) {
    return Concat({Le32(static_cast<int32_t>(data.size())), data});
}

inline Bytes Body(int32_t count, const Bytes& entries) {
    return Concat({Bytes(24, 0), Le32(count), entries});
}

inline Bytes Header(bool compressed, bool crypt, int32_t storedSize) {
    return Concat({Le32(0), Hex("D6 9E FF 00"), Bytes{uint8_t(compressed), uint8_t(crypt)},
                   Bytes(14, 0), Le32(storedSize)});
}

// compressBound gives the largest possible result; compress2 then sets size to the real length,
// and the resize trims the buffer to it.
inline Bytes Zlib(const Bytes& data, int level = 6) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
    out.resize(size);
    return out;
}

// A whole saved list; the body and the tail are compressed when asked.
inline Bytes Saved(const Bytes& body, bool compressed = false, const Bytes& tail = {},
                   bool crypt = false) {
    Bytes stored = compressed ? Zlib(body) : body;
    Bytes rawTail = compressed && !tail.empty() ? Zlib(tail) : tail;
    return Concat(
        {Header(compressed, crypt, static_cast<int32_t>(stored.size())), stored, rawTail});
}

}  // namespace ns::test
