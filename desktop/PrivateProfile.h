#pragma once
// Private-profile (INI) files as Windows keeps them: every call reads or writes the file
// itself, an absent file or key reads as the default, and a write creates the file or changes
// that one key in place. Section and key names compare without regard to ASCII case. Windows
// has them built in (PrivateProfileWindows.cpp); elsewhere ProfileText.h does the same over
// the file's text (PrivateProfilePosix.cpp). Paths, names and values are UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace ns {

// Longest value a read returns; longer ones are cut (in bytes here, in UTF-16 units on
// Windows, which counts so).
inline constexpr size_t kProfileValueMax = 2047;

// Whether a value can be written: a line break or NUL would cut it short or add lines of its
// own to the file. The one rule both implementations apply.
inline bool ProfileCanStore(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// What a read gives back for a stored value: without surrounding blanks and one pair of
// matching quotes, cut to kProfileValueMax without splitting a character. Both
// implementations read values so (ProfileValue.cpp).
std::string ProfileStoredForm(std::string_view value);

// Surrounding blanks and one pair of matching quotes around the value are dropped.
std::string ReadProfileValue(const std::string& path, const std::string& section,
                             const std::string& key, const std::string& defaultValue);
// False when the value cannot be stored (ProfileCanStore) or the file could not be read back
// or written.
bool WriteProfileValue(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value);

}  // namespace ns
