#include "app/IniFile.h"

#include "desktop/PrivateProfile.h"
#include "system/NsErrors.h"

namespace ns {

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    return ReadProfileValue(fileName_, section, key, defaultValue);
}

bool TIniFile::CanStore(const std::string& value) {
    return ProfileCanStore(value);
}

std::string TIniFile::StoredForm(const std::string& value) {
    // Empty is also the form of an empty value, so a caller that must tell the two apart asks
    // CanStore first, as the update flow does.
    if (!CanStore(value)) return {};
    return ProfileStoredForm(value);
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    // Checked before the write, so a refused value leaves the file as it was.
    if (!CanStore(value)) {
        throw Exception("Cannot write \"" + key + "\" to " + fileName_ +
                        ": the value holds a line break or NUL");
    }
    if (!WriteProfileValue(fileName_, section, key, value))
        throw Exception("Unable to write to " + fileName_);
}

}  // namespace ns
