#include "desktop/ProfileText.h"

#include <gtest/gtest.h>

#include "app/IniFile.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

struct TEditCase {
    const char* Name;
    std::string Before;
    std::string Section;
    std::string Key;
    std::string Value;
    std::string After;
};

// A new key goes behind the last entry of its section, ahead of blank lines and comments that
// follow; with no entry it goes right behind the header, so ";Version=old" ends up below
// "Version=1". A last line without a line end gets one only as separator: "Server Ip=a" becomes
// "Server Ip=a\nVersion=1", still open at the end, while an appended section always ends its
// lines.
const TEditCase kEditCases[] = {
    {"EmptyFileGetsSectionAndKey", "", "Application", "Server Ip", "127.0.0.1",
     "[Application]\nServer Ip=127.0.0.1\n"},
    {"ReplacesValueKeepingEveryOtherLine",
     "; updater settings\n\n[Other]\nVersion=9\n\n[Application]\n  Server Ip = 10.0.0.1  \n"
     "# note\nVersion = 1.0\n\n[Tail]\nx=1\n; last\n",
     "Application", "Version", "2.0",
     "; updater settings\n\n[Other]\nVersion=9\n\n[Application]\n  Server Ip = 10.0.0.1  \n"
     "# note\nVersion = 2.0\n\n[Tail]\nx=1\n; last\n"},
    {"NamesCompareWithoutCase", "[APPLICATION]\nserver IP=a\n", "Application", "Server Ip", "b",
     "[APPLICATION]\nserver IP=b\n"},
    {"SectionNameMayHaveBlanksInsideBrackets", "[ Application ]\nVersion=1\n", "application",
     "version", "2", "[ Application ]\nVersion=2\n"},
    {"ValueMayBecomeEmpty", "[Application]\nVersion=1.0\n", "Application", "Version", "",
     "[Application]\nVersion=\n"},
    {"MissingKeyGoesAfterLastEntryOfSection",
     "[Application]\nServer Ip=a\n\n; next section\n[Other]\nk=v\n", "Application", "Version", "1",
     "[Application]\nServer Ip=a\nVersion=1\n\n; next section\n[Other]\nk=v\n"},
    {"MissingKeyInEmptySectionGoesAfterHeader", "[Application]\n\n[Other]\n", "Application",
     "Version", "1", "[Application]\nVersion=1\n\n[Other]\n"},
    {"MissingKeyOnLastLineWithoutLineEnd", "[Application]\nServer Ip=a", "Application", "Version",
     "1", "[Application]\nServer Ip=a\nVersion=1"},
    {"MissingSectionAppended", "[Other]\nk=v\n", "Application", "Version", "1",
     "[Other]\nk=v\n[Application]\nVersion=1\n"},
    {"MissingSectionAfterTextWithoutLineEnd", "; only a comment", "Application", "Version", "1",
     "; only a comment\n[Application]\nVersion=1\n"},
    {"CrLfFileKeepsCrLf", "[Application]\r\nServer Ip=a\r\n", "Application", "Version", "1",
     "[Application]\r\nServer Ip=a\r\nVersion=1\r\n"},
    {"CommentedKeyIsNotTheKey", "[Application]\n;Version=old\n", "Application", "Version", "1",
     "[Application]\nVersion=1\n;Version=old\n"},
    {"KeyOutsideTheSectionIsNotTheKey", "Version=top\n[Other]\nVersion=o\n[Application]\n",
     "Application", "Version", "1", "Version=top\n[Other]\nVersion=o\n[Application]\nVersion=1\n"},
    {"FirstOfRepeatedKeysChanges", "[Application]\nVersion=1\nVersion=2\n", "Application",
     "Version", "3", "[Application]\nVersion=3\nVersion=2\n"},
    {"KeyInRepeatedSectionIsFound", "[Application]\na=1\n[X]\n[application]\nVersion=1\n",
     "Application", "Version", "2", "[Application]\na=1\n[X]\n[application]\nVersion=2\n"},
    {"Utf8MarkKept", "\xEF\xBB\xBF[Application]\nVersion=1\n", "Application", "Version", "2",
     "\xEF\xBB\xBF[Application]\nVersion=2\n"},
    {"BrokenSectionLineIsNoHeader", "[Application\nVersion=1\n", "Application", "Version", "2",
     "[Application\nVersion=1\n[Application]\nVersion=2\n"},
};

void PrintTo(const TEditCase& c, std::ostream* os) {
    *os << c.Name;
}

class SetProfileStringTest : public testing::TestWithParam<TEditCase> {};

TEST_P(SetProfileStringTest, EditsOneLineInPlace) {
    const TEditCase& c = GetParam();
    // Comparing the whole text also catches a changed blank, comment or line end far from the key.
    EXPECT_EQ(SetProfileString(c.Before, c.Section, c.Key, c.Value), c.After);
}

// The reader must find exactly the line the writer changed, or a later read would see an
// old value.
TEST_P(SetProfileStringTest, ReaderSeesWhatWasWritten) {
    const TEditCase& c = GetParam();
    test::TTempDir dir;
    const std::string path = dir.File("CliConfig.ini");
    test::WriteFile(path, c.Before);
    TIniFile ini(path);
    ini.WriteString(c.Section, c.Key, c.Value);
    EXPECT_EQ(test::ReadFile(path), c.After);
    // The default tells a missing key from an empty value: after Version is set to nothing, the
    // answer must be "", not "<default>".
    EXPECT_EQ(ini.ReadString(c.Section, c.Key, "<default>"), c.Value);
}

// The case names become test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SetProfileStringTest, testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ns
