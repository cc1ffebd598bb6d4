/*
 * Copies text piece by piece, keeping what is printable and spelling out the rest. TerminalSafe
 * walks the bytes and asks PrintableSequenceLength about those outside ASCII; a length above 0 is
 * copied whole, 0 means escape one byte.
 */
#include "tools/TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace ns {
namespace {

// Length of the well-formed UTF-8 sequence at text[i] encoding a code point from U+00A0
// up, or 0.
size_t PrintableSequenceLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point for each length; E0 80 80 gives 0, below 0x800.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF) return 0;  // overlong or too large
    if (code >= 0xD800 && code <= 0xDFFF) return 0;            // surrogates
    if (code < 0xA0) return 0;                                 // C1 controls
    return length;
}

}  // namespace

std::string TerminalSafe(const std::string& text) {
    std::string safe;
    safe.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c == '\\') {
            safe += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            safe += static_cast<char>(c);
            ++i;
        } else if (const size_t n = PrintableSequenceLength(text, i); n > 0) {
            safe.append(text, i, n);
            i += n;
        } else {
            // Backslash, x, two digits and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            safe += escaped;
            ++i;
        }
    }
    return safe;
}

}  // namespace ns
