#pragma once
// The publisher's subcommands of request-server:
//   request-server keygen --secret FILE
//   request-server sign --secret FILE --version VERSION --name NAME [--root DIR] PATH
//   request-server pubkey --secret FILE
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ns {

// Runs args when they name one of the subcommands and returns the exit status (0, 1 on
// failure, 2 on a usage error); nullopt when they name none.
std::optional<int> RunReleaseCommand(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

// The usage lines of the subcommands, for the server's help text.
std::string ReleaseCommandsUsage();

}  // namespace ns
