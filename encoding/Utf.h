#pragma once
// Conversions between UTF-16 (wide strings) and UTF-8 (8-bit strings).
#include <string>
#include <string_view>

namespace ns {

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// Bytes that are not valid UTF-8 are taken as Latin-1 characters, so no byte is lost.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace ns
