/*
 * Runs argument lists through the scanner with one small option table and compares the outcome as
 * plain text. Scan flattens the items of an accepted list into one line, and Refusal turns a
 * TUsageError into its message, so a table row can hold a whole expected result in one string. The
 * last test checks how such a message is wrapped for the user.
 */
#include "system/ArgumentScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ns {
namespace {

// A 0 in the second place means the option has no short form. The table holds one option or more
// for each value rule used here, so a change of a rule shows up in the cases below.
constexpr TOptionForm kOptions[] = {
    {"host", 'H', TValueRule::Required},      {"port", 'p', TValueRule::Required},
    {"quiet", 'q', TValueRule::None},         {"verbose", 'v', TValueRule::None},
    {"no-pong", 0, TValueRule::AttachedOnly}, {"version", 0, TValueRule::UnlessOption},
};

// Each item as "name=value", "name" (no value) or "operand".
std::string Scan(const std::vector<std::string>& args) {
    // HasValue keeps an empty value apart from none: "--host=" gives "host=", while "--version"
    // gives "version".
    std::string text;
    for (const auto& item : ScanArguments(args, kOptions)) {
        if (!text.empty()) text += " ";
        if (item.Option.empty())
            text += "(" + item.Value + ")";
        else
            text += item.Option + (item.HasValue ? "=" + item.Value : "");
    }
    return text;
}

std::string Refusal(const std::vector<std::string>& args) {
    try {
        // The items are dropped, because only the throw matters; "accepted" then differs from the
        // expected refusal and fails the case.
        ScanArguments(args, kOptions);
    } catch (const TUsageError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(ArgumentScanTest, ReadsEveryFormOfOptionsAndOperands) {
    // In "-qp7", q takes no value, so p follows in the same word and takes the rest, 7.
    struct Case {
        std::vector<std::string> args;
        const char* scanned;
    } const cases[] = {
        {{"--host", "a", "--port=1"}, "host=a port=1"},
        {{"-H", "a", "-p1", "get", "x"}, "host=a port=1 (get) (x)"},
        {{"-qv"}, "quiet verbose"},
        {{"-qp", "7"}, "quiet port=7"},
        {{"-qp7"}, "quiet port=7"},
        {{"lock", "door", "-1"}, "(lock) (door) (-1)"},
        {{"-"}, "(-)"},
        {{"--port", "-5"}, "port=-5"},
        {{"--host="}, "host="},
        {{"get", "--", "-q", "--host"}, "(get) (-q) (--host)"},
        {{"--no-pong", "--no-pong=0"}, "no-pong no-pong=0"},
        {{"--version"}, "version"},
        {{"--version", "--quiet"}, "version quiet"},
        {{"--version", "LUMOX=2"}, "version=LUMOX=2"},
        {{"--version=LUMOX=2"}, "version=LUMOX=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(Scan(c.args), c.scanned);
    }
}

TEST(ArgumentScanTest, RefusesInOneLine) {
    struct Case {
        std::vector<std::string> args;
        const char* refusal;
    } const cases[] = {
        {{"-V"}, "unknown option '-V'"},
        {{"-qV"}, "unknown option '-V'"},
        {{"--colour"}, "unknown option '--colour'"},
        {{"--colour=red"}, "unknown option '--colour'"},
        {{"get", "x", "-o", "-"}, "unknown option '-o'"},
        {{"--port"}, "option '--port' needs a value"},
        {{"-p"}, "option '-p' needs a value"},
        {{"--quiet=1"}, "option '--quiet' takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(Refusal(c.args), c.refusal);
    }
}

TEST(ArgumentScanTest, UsageErrorPointsAtTheHelp) {
    EXPECT_EQ(UsageErrorText("ns-cli", "unknown option '-V'"),
              "ns-cli: unknown option '-V'\nTry 'ns-cli --help'.\n");
}

}  // namespace
}  // namespace ns
