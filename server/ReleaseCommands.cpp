/*
 * Runs the publisher's key and signing subcommands from the command line. RunReleaseCommand picks
 * a handler by the first argument, the handler has ParseFlags split the rest into flags and
 * operands, and the cryptographic work is left to the release signature functions. Handlers report
 * misuse by throwing TUsageError and failed work arrives as TReleaseSignatureError;
 * RunReleaseCommand turns these into exit statuses 2 and 1, with the usage line printed only for
 * misuse.
 */
#include "server/ReleaseCommands.h"

#include <algorithm>
#include <map>

#include "server/BlockMapFile.h"
#include "server/ReleaseSignature.h"
#include "server/ServedFolder.h"
#include "server/ServiceError.h"

namespace ns {
namespace {

const char kKeygenUsage[] = "request-server keygen --secret FILE";
const char kSignUsage[] =
    "request-server sign --secret FILE --version VERSION --name NAME [--root DIR] PATH";
const char kPubkeyUsage[] = "request-server pubkey --secret FILE";

// Thrown and caught within this file only: it has no standard base class, so a handler must be run
// through RunReleaseCommand, which adds the command's name and usage line to the text.
struct TUsageError {
    std::string Text;
};

// "--name value" and "--name=value" for the names allowed (required ones, then optional
// ones); the rest are operands.
std::map<std::string, std::string> ParseFlags(const std::vector<std::string>& args,
                                              const std::vector<std::string>& names,
                                              std::vector<std::string>& operands,
                                              const std::vector<std::string>& optional = {}) {
    std::map<std::string, std::string> flags;
    // Starts at 1 because args[0] is the subcommand's own name.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("--")) {
            operands.push_back(arg);
            continue;
        }
        // The split is at the first '=', so "--secret=a=b" gives the name "secret" and the value
        // "a=b".
        std::string name = arg.substr(2), value;
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else {
            if (i + 1 >= args.size()) throw TUsageError{"--" + name + ": value missing"};
            // The next argument is the value whatever it looks like: in "--secret --name",
            // "--name" becomes the secret's value.
            value = args[++i];
        }
        if (std::find(names.begin(), names.end(), name) == names.end() &&
            std::find(optional.begin(), optional.end(), name) == optional.end())
            throw TUsageError{"unknown option --" + name};
        // Catches "--name=" as well as an empty next argument, so a flag that is present in the
        // map has a non-empty value.
        if (value.empty()) throw TUsageError{"--" + name + ": value missing"};
        // A flag given twice keeps its last value.
        flags[name] = value;
    }
    // Once this loop passes, handlers can call flags.at() on their required names without a check;
    // optional names still need find().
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

int Pubkey(const std::vector<std::string>& args, std::ostream& out) {
    std::vector<std::string> operands;
    const auto flags = ParseFlags(args, {"secret"}, operands);
    if (!operands.empty()) throw TUsageError{"unexpected argument \"" + operands[0] + "\""};
    out << ReleasePublicKey(flags.at("secret")) << "\n";
    return 0;
}

// The signature holds for the name updaters ask the server for, which the local file's name
// need not be: it is given, and has to be one the served folder can hold.
void CheckRemoteName(const std::string& name, const std::map<std::string, std::string>& flags) {
    if (!TServedFolder::ValidFileName(name))
        throw TUsageError{
            "--name must be one plain file name as the server serves it (no '/' "
            "or '\\', not \".\" or \"..\"), got \"" +
            name + "\""};
    const auto root = flags.find("root");
    // Without --root only the form of the name is checked.
    if (root == flags.end()) return;
    try {
        // Opened only to learn whether the folder can serve the name; the result is dropped, and a
        // refusal becomes a usage error before anything is signed.
        TServedFolder(root->second).Open(name);
    } catch (const TServiceError& e) {
        throw TUsageError{"the served folder \"" + root->second + "\" holds no file \"" + name +
                          "\" to sign for (" + e.what() + ")"};
    }
}

int Sign(const std::vector<std::string>& args, std::ostream& out) {
    std::vector<std::string> operands;
    const auto flags = ParseFlags(args, {"secret", "version", "name"}, operands, {"root"});
    if (operands.size() != 1) throw TUsageError{"expected one file to sign"};
    // Comes before the first write, so a wrong name leaves neither a signature nor a block map
    // behind.
    CheckRemoteName(flags.at("name"), flags);
    out << "wrote "
        << WriteReleaseSignature(flags.at("secret"), flags.at("version"), operands[0],
                                 flags.at("name"))
        << " (signed as " << flags.at("name") << " " << flags.at("version") << ")\n";
    // The map gets the same version as the signature, and is written only after signing succeeded.
    out << "wrote " << WriteBlockMap(operands[0], flags.at("version")) << "\n";
    return 0;
}

}  // namespace

std::optional<int> RunReleaseCommand(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    if (args.empty()) return std::nullopt;
    struct TCommand {
        const char* Name;
        const char* Usage;
        int (*Run)(const std::vector<std::string>&, std::ostream&);
    };
    static const TCommand kCommands[] = {
        {"keygen", kKeygenUsage, Keygen},
        {"sign", kSignUsage, Sign},
        {"pubkey", kPubkeyUsage, Pubkey},
    };
    const TCommand* command = nullptr;
    for (const TCommand& candidate : kCommands)
        if (args[0] == candidate.Name) command = &candidate;
    // No value, unlike a status, tells the caller that the arguments are not for these subcommands
    // and are still to be handled.
    if (!command) return std::nullopt;
    try {
        return command->Run(args, out);
    } catch (const TUsageError& e) {
        err << "request-server " << args[0] << ": " << e.Text << "\nusage: " << command->Usage
            << "\n";
        return 2;
    } catch (const TReleaseSignatureError& e) {
        err << "request-server " << args[0] << ": " << e.what() << "\n";
        return 1;
    }
}

std::string ReleaseCommandsUsage() {
    return std::string("  or:  ") + kKeygenUsage + "\n  or:  " + kSignUsage +
           "\n  or:  " + kPubkeyUsage + "\n";
}

}  // namespace ns
