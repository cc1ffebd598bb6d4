/*
 * Turns the arguments into options and operands in one pass from left to right, guided by the
 * caller's table of option forms. The first characters of an argument decide whether it is an
 * operand, the end mark, a long option or a bundle of letters, and an option may consume the
 * argument after it. Options are recorded by long name whichever form was typed. The first problem
 * raises TUsageError, so no partial list is returned.
 */
#include "system/ArgumentScan.h"

namespace ns {
namespace {

// A minus and one digit are enough, so -1x counts too; a bundle of short options therefore cannot
// start with a digit.
bool IsNegativeNumber(const std::string& arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

const TOptionForm* FindLong(std::span<const TOptionForm> options, std::string_view name) {
    for (const auto& option : options)
        if (option.Long == name) return &option;
    return nullptr;
}

const TOptionForm* FindShort(std::span<const TOptionForm> options, char letter) {
    for (const auto& option : options)
        if (option.Short != 0 && option.Short == letter) return &option;
    return nullptr;
}

std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

}  // namespace

std::vector<TScannedArgument> ScanArguments(const std::vector<std::string>& args,
                                            std::span<const TOptionForm> options) {
    std::vector<TScannedArgument> scanned;
    bool optionsEnded = false;
    auto operand = [&](const std::string& arg) { scanned.push_back({"", arg, true}); };
    // The next argument as a value, when the rule takes one from there.
    auto nextValue = [&](size_t& i, const TOptionForm& option, const std::string& shown,
                         TScannedArgument& item) {
        // Moving i here makes the main loop skip the value. Required takes even "--", which then
        // does not end the options.
        if (option.Value == TValueRule::Required) {
            if (i + 1 >= args.size())
                throw TUsageError("option " + Quoted(shown) + " needs a value");
            item.Value = args[++i];
            item.HasValue = true;
        } else if (option.Value == TValueRule::UnlessOption && i + 1 < args.size() &&
                   !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
            // A lone "-" is taken as a value here, while -v or "--" is left for the main loop.
            item.Value = args[++i];
            item.HasValue = true;
        }
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-' || IsNegativeNumber(arg)) {
            operand(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg[1] == '-') {
            const size_t eq = arg.find('=');
            // For --name=VALUE eq is 6, so four characters from position 2 give name. Only the
            // first "=" splits: --set=a=b has the value a=b.
            const std::string name = arg.substr(2, eq == std::string::npos ? eq : eq - 2);
            const std::string shown = "--" + name;
            const TOptionForm* option = FindLong(options, name);
            if (!option) throw TUsageError("unknown option " + Quoted(shown));
            TScannedArgument item{std::string(option->Long), "", false};
            if (eq != std::string::npos) {
                if (option->Value == TValueRule::None)
                    throw TUsageError("option " + Quoted(shown) + " takes no value");
                item.Value = arg.substr(eq + 1);
                item.HasValue = true;
            } else {
                nextValue(i, *option, shown, item);
            }
            scanned.push_back(std::move(item));
        } else {
            // Letters bundled: each a flag, until one that takes a value takes the rest.
            for (size_t k = 1; k < arg.size(); ++k) {
                const std::string shown = std::string("-") + arg[k];
                const TOptionForm* option = FindShort(options, arg[k]);
                if (!option) throw TUsageError("unknown option " + Quoted(shown));
                TScannedArgument item{std::string(option->Long), "", false};
                // AttachedOnly is left out, so its letter takes no value: in -s0 the 0 is looked
                // up as an option of its own.
                const bool takesValue = option->Value == TValueRule::Required ||
                                        option->Value == TValueRule::UnlessOption;
                if (takesValue && k + 1 < arg.size()) {
                    item.Value = arg.substr(k + 1);
                    item.HasValue = true;
                    scanned.push_back(std::move(item));
                    break;
                }
                // i moves on, but arg still refers to the bundle and k is at its last letter, so
                // this loop ends. In -qv FILE, a v that requires a value takes FILE.
                if (takesValue && k + 1 == arg.size()) nextValue(i, *option, shown, item);
                scanned.push_back(std::move(item));
            }
        }
    }
    return scanned;
}

std::string UsageErrorText(std::string_view program, std::string_view problem) {
    return std::string(program) + ": " + std::string(problem) + "\nTry '" + std::string(program) +
           " --help'.\n";
}

}  // namespace ns
