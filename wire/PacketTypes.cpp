/*
 * Builds and recognises control payloads. The builders layer on one another: text payload, then
 * ping or pong, then the ping's frame. The readers check sizes before they decode, so a short
 * payload yields false instead of a read past its end.
 */
#include "wire/PacketTypes.h"

#include <cstring>

#include "encoding/Coding.h"

namespace ns {

using namespace packet_format;

void EncodeFramePrefix(uint8_t* dst, int32_t payloadSize) {
    EncodeFixedInt32(dst, FrameLength(payloadSize));
}

std::vector<uint8_t> BuildControlPayload(const std::string& text) {
    // The six-character ping text gives 8 + 6 = 14 bytes.
    std::vector<uint8_t> payload(kTextOffset + text.size());
    EncodeFixedInt32(payload.data() + kTypeWordOffset, ptControl);
    EncodeFixedInt32(payload.data() + kTextLengthOffset, static_cast<int32_t>(text.size()));
    if (!text.empty()) std::memcpy(payload.data() + kTextOffset, text.data(), text.size());
    return payload;
}

std::vector<uint8_t> BuildPingPayload() {
    return BuildControlPayload(kPingText);
}

std::vector<uint8_t> BuildPingFrame() {
    std::vector<uint8_t> payload = BuildPingPayload();
    std::vector<uint8_t> frame(kFramePrefixSize + payload.size());
    // The prefix counts itself: a 14-byte payload is announced as 18.
    EncodeFramePrefix(frame.data(), static_cast<int32_t>(payload.size()));
    std::memcpy(frame.data() + kFramePrefixSize, payload.data(), payload.size());
    return frame;
}

std::vector<uint8_t> BuildPongPayload(int32_t version) {
    std::vector<uint8_t> payload = BuildControlPayload(kPongText);
    // Grows the 14 bytes to 18, which makes room for the version at offset 14; writing it before
    // the resize would run past the end.
    payload.resize(kPongPayloadSize);
    EncodeFixedInt32(payload.data() + kPongVersionOffset, version);
    return payload;
}

bool ReadPacketType(const uint8_t* payload, int64_t size, int32_t& type) {
    if (!payload || size < kTypeWordOffset + kTypeWordSize) return false;
    type = DecodeFixedInt32(payload + kTypeWordOffset);
    return true;
}

bool ParsePong(const uint8_t* payload, int64_t size, int32_t& version) {
    int32_t type = 0;
    // The order matters: type is only meaningful once ReadPacketType succeeds, and the size test
    // covers the reads below. Longer payloads pass, their extra bytes ignored.
    if (!ReadPacketType(payload, size, type) || type != ptControl || size < kPongPayloadSize)
        return false;
    if (DecodeFixedInt32(payload + kTextLengthOffset) != kPongTextSize) return false;
    if (std::memcmp(payload + kTextOffset, kPongText, kPongTextSize) != 0) return false;
    version = DecodeFixedInt32(payload + kPongVersionOffset);
    return true;
}

bool IsPingPacket(const uint8_t* payload, int64_t size) {
    int32_t type = 0;
    // The exact size comes first, so the text length and the six text bytes are within the payload
    // when compared.
    return size == kPingPayloadSize && ReadPacketType(payload, size, type) && type == ptControl &&
           DecodeFixedInt32(payload + kTextLengthOffset) == kPingTextSize &&
           std::memcmp(payload + kTextOffset, kPingText, kPingTextSize) == 0;
}

}  // namespace ns
