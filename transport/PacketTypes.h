#pragma once
// Payload type words and the control packets (keep-alive ping and pong).
//
// Control payload: type word 13, n (signed 32-bit text length), n text bytes, and in the
// server's pong a signed 32-bit version after the text. All little-endian.
#include <cstdint>
#include <string>
#include <vector>

namespace ns {

enum TPacketType : int32_t { ptMessageList = 0, ptCustomStream = 3, ptControl = 13 };

inline constexpr char kPingText[] = "^PING^";
inline constexpr char kPongText[] = "^PONG^";

// Type 13, the length of text, the text.
std::vector<uint8_t> BuildControlPayload(const std::string& text);
// The 14-byte ping payload and its 18-byte frame (the length prefix first).
std::vector<uint8_t> BuildPingPayload();
std::vector<uint8_t> BuildPingFrame();
// The 18-byte pong payload the server answers with (for peers and tests).
std::vector<uint8_t> BuildPongPayload(int32_t version);

// The payload's type word; false when the payload is shorter than 4 bytes.
bool ReadPacketType(const uint8_t* payload, int64_t size, int32_t& type);
// True when payload is a pong: type 13, at least 18 bytes, n = 6, text "^PONG^"; version
// is then the value after the text.
bool ParsePong(const uint8_t* payload, int64_t size, int32_t& version);

// Little-endian helpers for 32-bit values in byte buffers.
inline void PutInt32LE(uint8_t* p, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}
inline int32_t GetInt32LE(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}

}  // namespace ns
