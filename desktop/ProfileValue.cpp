#include "desktop/PrivateProfile.h"

namespace ns {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where a value of kProfileValueMax units ends: bytes here, UTF-16 units on Windows, where
// a character beyond the basic plane (four UTF-8 bytes) takes two.
size_t CutPoint(std::string_view value) {
#ifdef _WIN32
    size_t units = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        if (IsContinuationByte(value[i])) continue;
        const size_t width = static_cast<unsigned char>(value[i]) >= 0xF0 ? 2 : 1;
        if (units + width > kProfileValueMax) return i;
        units += width;
    }
    return value.size();
#else
    if (value.size() <= kProfileValueMax) return value.size();
    size_t cut = kProfileValueMax;
    while (cut > 0 && IsContinuationByte(value[cut])) --cut;
    return cut;
#endif
}

}  // namespace

std::string ProfileStoredForm(std::string_view value) {
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value.substr(0, CutPoint(value)));
}

}  // namespace ns
