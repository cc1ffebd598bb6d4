#pragma once
// One way of reading a command line for every program of the project, so that they agree
// on the forms they take and on how they refuse the rest:
//   --name VALUE, --name=VALUE, -x VALUE, -xVALUE, flags bundled as -qv;
//   "--" ends the options; a lone "-" and a negative number ("-1") are operands;
//   options and operands may come in any order.
// A refusal is one line, printed by the program as UsageErrorText gives it.
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

enum class TValueRule {
    None,          // a flag; --flag=VALUE is refused
    Required,      // the next argument, whatever it is, or what follows "=" (or the letter)
    AttachedOnly,  // a flag that may be given a value with "=" (--switch=0)
    UnlessOption,  // the next argument unless it is an option; then none
};

struct TOptionForm {
    std::string_view Long;  // without the leading "--"
    char Short = 0;         // 0: no short form
    TValueRule Value = TValueRule::None;
};

// One item of the command line: an option by its long name, or an operand (Option empty).
struct TScannedArgument {
    std::string Option;
    std::string Value;  // the option's value, or the operand itself
    bool HasValue = false;
};

// A command line the program cannot take; what() is one line without the program's name.
class TUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// In the order given. Raises TUsageError for an unknown option ("unknown option '-V'"),
// a missing value and a value given to a flag.
std::vector<TScannedArgument> ScanArguments(const std::vector<std::string>& args,
                                            std::span<const TOptionForm> options);

// "PROG: PROBLEM" and "Try 'PROG --help'." on two lines, each ended by a line break.
std::string UsageErrorText(std::string_view program, std::string_view problem);

}  // namespace ns
