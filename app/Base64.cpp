#include "app/Base64.h"

#include <cstdint>

namespace ns {
namespace {

int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    text.remove_suffix(padding);
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int bitCount = 0;
    for (const char c : text) {
        const int sextet = SextetOf(c);
        if (sextet < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(sextet);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
    // What is left must be the zero bits that fill the last character, and the padding must
    // be what those bits call for: none, two '=' after 4 bits, one after 2.
    const size_t expectedPadding = bitCount == 4 ? 2 : bitCount == 2 ? 1 : 0;
    if (bitCount == 6 || padding != expectedPadding || (bits & ((1u << bitCount) - 1)) != 0)
        return std::nullopt;
    return bytes;
}

}  // namespace ns
