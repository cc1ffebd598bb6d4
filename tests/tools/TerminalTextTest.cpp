#include "tools/TerminalText.h"

#include <gtest/gtest.h>

namespace ns {
namespace {

struct TSafeCase {
    const char* Name;
    // A std::string, since the Nul row needs its length of 3 to get past the NUL.
    std::string Text;
    std::string Printed;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const TSafeCase& c, std::ostream* os) {
    *os << c.Name;
}

// Some literals are split because a hex escape takes in all hex digits after it: "\x9B31m" would
// be read as \x9B31.
const TSafeCase kSafeCases[] = {
    {"PlainVersion", "2.0.1-beta", "2.0.1-beta"},
    {"Hangul", "\xEB\xB2\x84\xEC\xA0\x84 2", "\xEB\xB2\x84\xEC\xA0\x84 2"},
    {"EscapeSequence", "1.0\x1B[2J\x1B]0;owned\x07", "1.0\\x1B[2J\\x1B]0;owned\\x07"},
    {"LineBreaksAndTab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
    {"Delete", "a\x7F", "a\\x7F"},
    {"Nul", std::string("a\0b", 3), "a\\x00b"},
    {"BackslashIsNotAnEscapeOfTheServers", "\\x1B", "\\\\x1B"},
    {"C1ControlInUtf8",
     "a\xC2\x9B"
     "31m",
     "a\\xC2\\x9B31m"},
    {"EightBitCsi",
     "a\x9B"
     "31m",
     "a\\x9B31m"},
    {"OverlongSlash", "\xC0\xAF", "\\xC0\\xAF"},
    {"CutSequence", "ok\xEB\xB2", "ok\\xEB\\xB2"},
    {"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
};

class TerminalSafeTest : public testing::TestWithParam<TSafeCase> {};

TEST_P(TerminalSafeTest, PrintsOnlyWhatCannotControlTheTerminal) {
    EXPECT_EQ(TerminalSafe(GetParam().Text), GetParam().Printed);
}

// Name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TerminalSafeTest, testing::ValuesIn(kSafeCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace ns
