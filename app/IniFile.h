#pragma once
// The updater's INI file, with the behaviour of private-profile files: every call reads
// or writes the file itself, an absent file or key reads as the default, and a write
// creates the file or changes that one key in place.
#include <cstddef>
#include <string>

#include "desktop/PrivateProfile.h"  // kProfileValueMax
#include "system/File.h"             // FileExists

namespace ns {

class TIniFile {
public:
    // Longest value a read returns; longer values are cut.
    static constexpr size_t MaxValueLength = kProfileValueMax;

    explicit TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

    const std::string& FileName() const { return fileName_; }

    // Names compare without regard to ASCII case; surrounding blanks and one pair of
    // matching quotes around the value are dropped.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;

    // Raises ns::Exception "Unable to write to <path>" when the file cannot be read
    // back or written. A value with a line break is refused: it would add lines of its
    // own to the file.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);

    // Whether WriteString takes the value: no line break or NUL.
    static bool CanStore(const std::string& value);
    // What ReadString gives back after WriteString(value): without surrounding blanks and
    // one pair of quotes, cut to MaxValueLength. Empty for a value it cannot store.
    static std::string StoredForm(const std::string& value);

private:
    std::string fileName_;
};

}  // namespace ns
