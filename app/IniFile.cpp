#include "app/IniFile.h"

#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/ProfileText.h"
#include "encoding/NsErrors.h"

namespace ns {
namespace {

enum class TReadResult { Ok, Missing, Failed };

TReadResult ReadWholeFile(const std::string& path, std::string& text) {
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? TReadResult::Missing : TReadResult::Failed;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return TReadResult::Failed;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return TReadResult::Ok;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

std::string StripQuotes(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Cuts to the limit without leaving half of a UTF-8 sequence at the end.
std::string CutToLimit(std::string value) {
    if (value.size() <= TIniFile::MaxValueLength) return value;
    size_t cut = TIniFile::MaxValueLength;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value.resize(cut);
    return value;
}

}  // namespace

std::string ReadProfileString(const std::string& text, const std::string& section,
                              const std::string& key, const std::string& defaultValue) {
    CSimpleIniA ini;
    ini.SetMultiKey(true);  // the first of repeated keys counts, as for the writer
    if (ini.LoadData(text) < 0) return defaultValue;
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (value == nullptr) return defaultValue;
    return CutToLimit(StripQuotes(value));
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    std::string text;
    if (ReadWholeFile(fileName_, text) != TReadResult::Ok) return defaultValue;
    return ReadProfileString(text, section, key, defaultValue);
}

bool TIniFile::CanStore(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string TIniFile::StoredForm(const std::string& value) {
    if (!CanStore(value)) return {};
    return ReadProfileString(SetProfileString("", "S", "K", value), "S", "K", "");
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    if (!CanStore(value)) {
        throw Exception("Cannot write \"" + key + "\" to " + fileName_ +
                        ": the value holds a line break or NUL");
    }
    std::string text;
    if (ReadWholeFile(fileName_, text) == TReadResult::Failed ||
        !WriteWholeFile(fileName_, SetProfileString(text, section, key, value))) {
        throw Exception("Unable to write to " + fileName_);
    }
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace ns
