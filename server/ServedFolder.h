#pragma once
// The folder whose plain files clients may read, and nothing outside it.
#include <string>
#include <string_view>

#include "server/UniqueFd.h"

namespace ns {

class TServedFolder {
public:
    // An empty root serves no files.
    explicit TServedFolder(std::string root) : root_(std::move(root)) {}

    // Opens the regular file called name (compared without regard to ASCII case; an exact
    // match wins) read-only. The name must be one plain file name: no separators, no "." or
    // "..", no NUL; symbolic links are refused. Raises TServiceError.
    UniqueFd Open(std::string_view name) const;

    static bool ValidFileName(std::string_view name);
    const std::string& Root() const { return root_; }

private:
    std::string root_;
};

}  // namespace ns
