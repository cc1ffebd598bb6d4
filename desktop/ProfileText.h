#pragma once
// INI text read and edited in memory with the rules of private-profile files, for the systems
// that have no such files of their own (PrivateProfilePosix.cpp): section and key names
// compare without regard to ASCII case, and a write changes one key's line (or adds it) while
// every other line stays exactly as it was.
#include <string>

namespace ns {

// key's value in section, the first where a key repeats, or defaultValue when there is none.
// Surrounding blanks and one pair of matching quotes around the value are dropped, and it is
// cut to kProfileValueMax bytes without splitting a UTF-8 sequence.
std::string ReadProfileString(const std::string& text, const std::string& section,
                              const std::string& key, const std::string& defaultValue);

// Returns `text` with `key` in `section` set to `value`. An existing key keeps its own
// spelling and the spacing around "="; a missing key is added after the last entry of
// the section; a missing section is appended at the end. New lines use the file's own
// line ending (CR LF when its first line has one, LF otherwise).
std::string SetProfileString(const std::string& text, const std::string& section,
                             const std::string& key, const std::string& value);

}  // namespace ns
