/*
 * Builds and recognises the small control payloads, writing each field at a fixed offset: type at
 * 0, text length at 4, text at 8. The ping frame and the pong payload both extend the basic
 * control payload, and the parser checks a pong in that same order before it reads the version.
 */
#include "transport/PacketTypes.h"

#include <cstring>

namespace ns {

namespace {
constexpr size_t kPongTextLength = sizeof(kPongText) - 1;
// The text length leaves out the terminating zero, so this is 4 + 4 + 6 + 4 = 18.
constexpr int64_t kPongPayloadSize = 4 + 4 + kPongTextLength + 4;
}  // namespace

std::vector<uint8_t> BuildControlPayload(const std::string& text) {
    std::vector<uint8_t> payload(8 + text.size());
    PutInt32LE(payload.data(), ptControl);
    PutInt32LE(payload.data() + 4, static_cast<int32_t>(text.size()));
    if (!text.empty()) std::memcpy(payload.data() + 8, text.data(), text.size());
    return payload;
}

std::vector<uint8_t> BuildPingPayload() {
    return BuildControlPayload(kPingText);
}

std::vector<uint8_t> BuildPingFrame() {
    std::vector<uint8_t> payload = BuildPingPayload();
    std::vector<uint8_t> frame(4 + payload.size());
    // The prefix counts itself: a 14-byte payload gives 18.
    PutInt32LE(frame.data(), static_cast<int32_t>(frame.size()));
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return frame;
}

std::vector<uint8_t> BuildPongPayload(int32_t version) {
    std::vector<uint8_t> payload = BuildControlPayload(kPongText);
    payload.resize(payload.size() + 4);
    PutInt32LE(payload.data() + payload.size() - 4, version);
    return payload;
}

bool ReadPacketType(const uint8_t* payload, int64_t size, int32_t& type) {
    if (!payload || size < 4) return false;
    type = GetInt32LE(payload);
    return true;
}

bool ParsePong(const uint8_t* payload, int64_t size, int32_t& version) {
    int32_t type = 0;
    // The size is a minimum, so extra bytes after the version are accepted. On every false return
    // version keeps its old value.
    if (!ReadPacketType(payload, size, type) || type != ptControl || size < kPongPayloadSize)
        return false;
    if (GetInt32LE(payload + 4) != static_cast<int32_t>(kPongTextLength)) return false;
    if (std::memcmp(payload + 8, kPongText, kPongTextLength) != 0) return false;
    version = GetInt32LE(payload + 8 + kPongTextLength);
    return true;
}

}  // namespace ns
