#include "desktop/PrivateProfile.h"

#include "system/WideText.h"

namespace ns {

std::string ReadProfileValue(const std::string& path, const std::string& section,
                             const std::string& key, const std::string& defaultValue) {
    const std::wstring file = Widen(path);
    if (file.empty()) return defaultValue;
    wchar_t value[kProfileValueMax + 1];
    const DWORD n = ::GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(),
                                               Widen(defaultValue).c_str(), value,
                                               kProfileValueMax + 1, file.c_str());
    return Narrow(value, static_cast<int>(n));
}

bool WriteProfileValue(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value) {
    if (!ProfileCanStore(value)) return false;
    const std::wstring file = Widen(path);
    if (file.empty()) return false;
    // The system writes a new file in the ANSI code page, which has no Hangul on most
    // machines; a file that starts as UTF-16 stays UTF-16. A file that exists keeps its form.
    const HANDLE created = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
        static constexpr unsigned char kUtf16Bom[] = {0xFF, 0xFE};
        DWORD written = 0;
        const bool ok = ::WriteFile(created, kUtf16Bom, sizeof kUtf16Bom, &written, nullptr);
        ::CloseHandle(created);
        if (!ok) return false;
    }
    return ::WritePrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(),
                                        Widen(value).c_str(), file.c_str());
}

}  // namespace ns
