#include "server/ReleaseCommands.h"

#include <algorithm>
#include <map>

#include "server/BlockMapFile.h"
#include "server/ReleaseSignature.h"

namespace ns {
namespace {

const char kKeygenUsage[] = "request-server keygen --secret FILE";
const char kSignUsage[] = "request-server sign --secret FILE --version VERSION PATH";

struct TUsageError {
    std::string Text;
};

// "--name value" and "--name=value" for the names allowed; the rest are operands.
std::map<std::string, std::string> ParseFlags(const std::vector<std::string>& args,
                                              const std::vector<std::string>& names,
                                              std::vector<std::string>& operands) {
    std::map<std::string, std::string> flags;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) {
            operands.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2), value;
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else {
            if (i + 1 >= args.size()) throw TUsageError{"--" + name + ": value missing"};
            value = args[++i];
        }
        if (std::find(names.begin(), names.end(), name) == names.end())
            throw TUsageError{"unknown option --" + name};
        if (value.empty()) throw TUsageError{"--" + name + ": value missing"};
        flags[name] = value;
    }
    for (const std::string& name : names)
        if (!flags.count(name)) throw TUsageError{"--" + name + " is required"};
    return flags;
}

int Keygen(const std::vector<std::string>& args, std::ostream& out) {
    std::vector<std::string> operands;
    const auto flags = ParseFlags(args, {"secret"}, operands);
    if (!operands.empty()) throw TUsageError{"unexpected argument \"" + operands[0] + "\""};
    out << CreateReleaseKey(flags.at("secret")) << "\n";
    return 0;
}

int Sign(const std::vector<std::string>& args, std::ostream& out) {
    std::vector<std::string> operands;
    const auto flags = ParseFlags(args, {"secret", "version"}, operands);
    if (operands.size() != 1) throw TUsageError{"expected one file to sign"};
    out << "wrote " << WriteReleaseSignature(flags.at("secret"), flags.at("version"), operands[0])
        << "\n";
    out << "wrote " << WriteBlockMap(operands[0], flags.at("version")) << "\n";
    return 0;
}

}  // namespace

std::optional<int> RunReleaseCommand(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    if (args.empty() || (args[0] != "keygen" && args[0] != "sign")) return std::nullopt;
    const bool keygen = args[0] == "keygen";
    try {
        return keygen ? Keygen(args, out) : Sign(args, out);
    } catch (const TUsageError& e) {
        err << "request-server " << args[0] << ": " << e.Text
            << "\nusage: " << (keygen ? kKeygenUsage : kSignUsage) << "\n";
        return 2;
    } catch (const TReleaseSignatureError& e) {
        err << "request-server " << args[0] << ": " << e.what() << "\n";
        return 1;
    }
}

std::string ReleaseCommandsUsage() {
    return std::string("  or:  ") + kKeygenUsage + "\n  or:  " + kSignUsage + "\n";
}

}  // namespace ns
