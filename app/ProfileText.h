#pragma once
// In-place editing of INI text with the rules of private-profile files: section and key
// names compare without regard to ASCII case, and a write changes one key's line (or
// adds it) while every other line stays exactly as it was.
#include <string>

namespace ns {

// Returns `text` with `key` in `section` set to `value`. An existing key keeps its own
// spelling and the spacing around "="; a missing key is added after the last entry of
// the section; a missing section is appended at the end. New lines use the file's own
// line ending (CR LF when its first line has one, LF otherwise).
std::string SetProfileString(const std::string& text, const std::string& section,
                             const std::string& key, const std::string& value);

}  // namespace ns
