#include "desktop/ProfileText.h"

#include <SimpleIni.h>

#include <optional>
#include <string_view>
#include <vector>

#include "desktop/PrivateProfile.h"

namespace ns {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct TLine {
    size_t Begin;  // first character of the content
    size_t End;    // one past the content, where the line ending starts
    size_t Next;   // start of the next line
};

// Splits as the INI reader does: CR LF, LF and a lone CR each end a line.
std::vector<TLine> SplitLines(const std::string& text, size_t start) {
    std::vector<TLine> lines;
    size_t pos = start;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back({pos, text.size(), text.size()});
            break;
        }
        size_t next = end + 1;
        if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
        lines.push_back({pos, end, next});
        pos = next;
    }
    return lines;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

enum class TLineKind { Other, Section, Entry };

struct TParsedLine {
    TLineKind Kind = TLineKind::Other;
    std::string_view Name;
    size_t ValueOffset = 0;  // entries: offset in the line where the value starts
};

TParsedLine ParseLine(std::string_view line) {
    TParsedLine parsed;
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == ';' || line[first] == '#') return parsed;
    if (line[first] == '[') {
        size_t close = line.find(']', first + 1);
        if (close == std::string_view::npos) return parsed;
        parsed.Kind = TLineKind::Section;
        parsed.Name = Trim(line.substr(first + 1, close - first - 1));
        return parsed;
    }
    size_t equals = line.find('=', first);
    if (equals == std::string_view::npos || equals == first) return parsed;
    parsed.Kind = TLineKind::Entry;
    parsed.Name = Trim(line.substr(first, equals - first));
    size_t value = equals + 1;
    while (value < line.size() && IsBlank(line[value])) ++value;
    parsed.ValueOffset = value;
    return parsed;
}

std::string LineEnding(const std::string& text, const std::vector<TLine>& lines) {
    if (!lines.empty() && lines[0].Next > lines[0].End &&
        text.compare(lines[0].End, 2, "\r\n") == 0) {
        return "\r\n";
    }
    return "\n";
}

}  // namespace

std::string ReadProfileString(const std::string& text, const std::string& section,
                              const std::string& key, const std::string& defaultValue) {
    CSimpleIniA ini;
    ini.SetMultiKey(true);  // the first of repeated keys counts, as for the writer
    if (ini.LoadData(text) < 0) return defaultValue;
    const char* value = ini.GetValue(section.c_str(), key.c_str(), nullptr);
    if (value == nullptr) return defaultValue;
    return ProfileStoredForm(value);
}

std::string SetProfileString(const std::string& text, const std::string& section,
                             const std::string& key, const std::string& value) {
    const size_t start = text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
    const std::vector<TLine> lines = SplitLines(text, start);
    const std::string eol = LineEnding(text, lines);
    const std::string entry = key + "=" + value;

    std::optional<size_t> firstSection;  // header line of the first matching section
    std::optional<size_t> lastEntry;     // its last entry line: new keys go after it
    bool inMatching = false;
    bool inFirst = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const TLine& line = lines[i];
        std::string_view content(text.data() + line.Begin, line.End - line.Begin);
        TParsedLine parsed = ParseLine(content);
        if (parsed.Kind == TLineKind::Section) {
            inMatching = SameName(parsed.Name, section);
            if (inMatching && !firstSection) firstSection = i;
            inFirst = inMatching && *firstSection == i;
            continue;
        }
        if (parsed.Kind != TLineKind::Entry || !inMatching) continue;
        if (SameName(parsed.Name, key)) {
            std::string result = text;
            size_t valueBegin = line.Begin + parsed.ValueOffset;
            result.replace(valueBegin, line.End - valueBegin, value);
            return result;
        }
        if (inFirst) lastEntry = i;
    }

    std::string result = text;
    if (firstSection) {
        const TLine& after = lines[lastEntry.value_or(*firstSection)];
        if (after.Next > after.End) {
            result.insert(after.Next, entry + eol);
        } else {
            result.insert(after.End, eol + entry);
        }
        return result;
    }
    if (text.size() > start && text.back() != '\n' && text.back() != '\r') result += eol;
    result += "[" + section + "]" + eol + entry + eol;
    return result;
}

}  // namespace ns
