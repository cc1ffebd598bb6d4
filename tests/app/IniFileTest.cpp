#include "app/IniFile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "system/NsErrors.h"
#include "tests/support/TestFiles.h"

namespace ns {
namespace {

// Ini() builds a new object at each call, so a read through it depends on the file and not on what
// an earlier object saw.
class IniFileTest : public testing::Test {
protected:
    std::string Path() const { return dir_.File("CliConfig.ini"); }
    TIniFile Ini() const { return TIniFile(Path()); }
    void Write(const std::string& text) const { test::WriteFile(Path(), text); }

    test::TTempDir dir_;
};

TEST_F(IniFileTest, ReadsWithPrivateProfileRules) {
    // Section and keys are looked up in another case than they are written in. Matching quotes go,
    // but "open has no closing partner and keeps its quote.
    Write(
        "[application]\n  SERVER IP  =  host.local  \nVersion=\"1.0 beta\"\nQ='x'\n"
        "Half=\"open\nEmpty=\n");
    struct {
        const char* Key;
        const char* Expected;
    } cases[] = {
        {"Server Ip", "host.local"}, {"version", "1.0 beta"}, {"Q", "x"},
        {"Half", "\"open"},          {"Empty", ""},           {"Missing", "<default>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ini().ReadString("Application", c.Key, "<default>"), c.Expected) << c.Key;
    }
    // Version exists in [application] only; a key must not be found through another section.
    EXPECT_EQ(Ini().ReadString("Other", "Version", "<default>"), "<default>");
}

TEST_F(IniFileTest, AbsentFileReadsAsDefaultAndIsNotCreated) {
    EXPECT_EQ(Ini().ReadString("Application", "Version", ""), "");
    EXPECT_FALSE(FileExists(Path()));
}

TEST_F(IniFileTest, LongValuesAreCutAt2047WithoutSplittingACharacter) {
    // 2045 + 3 = 2048 bytes is one too many, so the whole character goes and 2045 remain. 2044 + 3
    // = 2047 just fits, and only the b is cut.
    const std::string hangul = "\xEA\xB0\x80";  // one three-byte character
    struct {
        std::string Value;
        std::string Expected;
    } cases[] = {
        {std::string(2047, 'a'), std::string(2047, 'a')},
        {std::string(3000, 'a'), std::string(2047, 'a')},
        {std::string(2045, 'a') + hangul, std::string(2045, 'a')},
        {std::string(2044, 'a') + hangul + "b", std::string(2044, 'a') + hangul},
    };
    for (const auto& c : cases) {
        Write("[Application]\nVersion=" + c.Value + "\n");
        EXPECT_EQ(Ini().ReadString("Application", "Version", ""), c.Expected) << c.Value.size();
    }
}

TEST_F(IniFileTest, WriteCreatesTheFile) {
    TIniFile ini = Ini();
    // The second write must find the section made by the first, not add another header. An empty
    // value still gets its line.
    ini.WriteString("Application", "Server Ip", "127.0.0.1");
    ini.WriteString("Application", "Version", "");
    EXPECT_EQ(test::ReadFile(Path()), "[Application]\nServer Ip=127.0.0.1\nVersion=\n");
}

TEST_F(IniFileTest, WriteFailureNamesTheFile) {
    // A folder where the file should be: neither readable as text nor writable, even
    // for root.
    std::filesystem::create_directory(Path());
    try {
        Ini().WriteString("Application", "Version", "1");
        FAIL() << "no error";
    } catch (const Exception& e) {
        // The message has no full stop; the form adds one when it shows the error.
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + Path());
    }
}

TEST_F(IniFileTest, ValueWithLineBreakIsRefusedAndFileKept) {
    const std::string before = "[Application]\nServer Ip=127.0.0.1\nVersion=1\n";
    for (const std::string& value : {std::string("2\n[Application]\nServer Ip=evil"),
                                     std::string("2\r"), std::string("2\0x", 3)}) {
        // Restored for each value, so that one case cannot hide what another did to the file.
        Write(before);
        EXPECT_THROW(Ini().WriteString("Application", "Version", value), Exception);
        EXPECT_EQ(test::ReadFile(Path()), before);
    }
}

// StoredForm predicts exactly what a value written to the file reads back as, so that a
// comparison with the recorded value can be made before anything is written.
TEST_F(IniFileTest, StoredFormIsWhatTheFileGivesBack) {
    const std::string values[] = {
        "2.0",
        " 2.0 ",
        "\t2.0\t",
        "\"2.0\"",
        "'2.0'",
        "\"2.0",
        "\"2.0'",
        "a=b",
        "; not a comment",
        "[x]",
        "\"\"",
        "\" 2.0 \"",
        "",
        std::string(3000, 'v'),
        std::string(2046, 'v') + "\xEB\xB2\x84",
    };
    TIniFile ini(dir_.File("CliConfig.ini"));
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 40));
        ASSERT_TRUE(TIniFile::CanStore(value));
        ini.WriteString("Application", "Version", value);
        // The default "?" is not among the values, so a lost key cannot pass for the stored empty
        // string.
        EXPECT_EQ(ini.ReadString("Application", "Version", "?"), TIniFile::StoredForm(value));
    }
    EXPECT_FALSE(TIniFile::CanStore("2.0\r"));
    EXPECT_FALSE(TIniFile::CanStore(std::string("2\0", 2)));
}

}  // namespace
}  // namespace ns
