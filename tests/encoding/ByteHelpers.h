/*
 * Turns hex text, numbers and strings into byte vectors, and moves those vectors into and out of
 * memory streams, so that a test can spell out its input and compare output as readable hex.
 * Integers and length prefixes are written as four bytes, low byte first. StreamOf rewinds what it
 * wrote, ready for a decoder, while ContentOf copies the whole content whatever the position.
 */
#pragma once
// Byte-vector helpers for the encoding tests.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encoding/Stream.h"

namespace ns::test {

using Bytes = std::vector<uint8_t>;

// "03 00 00 00" -> bytes.
inline Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Repeat(uint8_t value, size_t count) {
    return Bytes(count, value);
}

inline Bytes Le32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

inline Bytes LongStr(const std::string& s) {
    Bytes out = Le32(static_cast<int32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

inline std::unique_ptr<TMemoryStream> StreamOf(const Bytes& bytes) {
    auto s = std::make_unique<TMemoryStream>();
    if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s->SetPosition(0);
    return s;
}

inline Bytes ContentOf(TMemoryStream& s) {
    return Bytes(s.Memory(), s.Memory() + s.GetSize());
}

inline std::string ToHex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    // Each byte adds a space after it, so the last one is dropped: {1, 171} gives "01 AB".
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace ns::test
