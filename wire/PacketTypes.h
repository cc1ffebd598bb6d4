#pragma once
// The packet frame, the payload's type word and the control packets (keep-alive ping and
// pong). All integers are little-endian.
//
//   frame:   length L (4, signed, counts itself) | payload (L - 4)
//   payload: type word (4) | what the type says
//   control: type word 13 | text length n (4) | n text bytes | version (4, the pong only)
#include <cstdint>
#include <string>
#include <vector>

namespace ns {

enum TPacketType : int32_t { ptMessageList = 0, ptCustomStream = 3, ptControl = 13 };

inline constexpr char kPingText[] = "^PING^";
inline constexpr char kPongText[] = "^PONG^";

namespace packet_format {

inline constexpr int32_t kFramePrefixSize = 4;
inline constexpr int64_t kTypeWordOffset = 0;
inline constexpr int64_t kTypeWordSize = 4;
inline constexpr int64_t kTextLengthOffset = kTypeWordOffset + kTypeWordSize;
inline constexpr int64_t kTextLengthSize = 4;
inline constexpr int64_t kTextOffset = kTextLengthOffset + kTextLengthSize;
inline constexpr int64_t kPingTextSize = sizeof kPingText - 1;
inline constexpr int64_t kPingPayloadSize = kTextOffset + kPingTextSize;
inline constexpr int64_t kPongTextSize = sizeof kPongText - 1;
inline constexpr int64_t kPongVersionOffset = kTextOffset + kPongTextSize;
inline constexpr int64_t kPongVersionSize = 4;
inline constexpr int64_t kPongPayloadSize = kPongVersionOffset + kPongVersionSize;

static_assert(kPingPayloadSize == 14 && kPongPayloadSize == 18);

}  // namespace packet_format

// The frame length L for a payload of payloadSize bytes.
constexpr int32_t FrameLength(int32_t payloadSize) {
    return payloadSize + packet_format::kFramePrefixSize;
}
// Writes at dst the length prefix of a frame whose payload has payloadSize bytes.
void EncodeFramePrefix(uint8_t* dst, int32_t payloadSize);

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
// True when payload is exactly a ping: type 13, 14 bytes, n = 6, text "^PING^".
bool IsPingPacket(const uint8_t* payload, int64_t size);

}  // namespace ns
