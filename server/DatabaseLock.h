#pragma once
// One database, one server: a server holds an exclusive flock on "PATH.lock" beside its
// database for as long as it runs, so that a second server on the same file refuses to start
// instead of handing out the same unique numbers. The kernel lets go of the lock when the
// process ends, however it ends; the file itself stays.
#include <string>

#include "server/UniqueFd.h"

namespace ns {

class TDatabaseLock {
public:
    // Takes the lock for path; ":memory:" needs none. Raises TConfigError naming the file
    // and, when it says, the process that holds it.
    static TDatabaseLock Take(const std::string& databasePath);
    // Empty when nobody holds the lock; else why a server could not take it now.
    static std::string Problem(const std::string& databasePath);

    static constexpr const char* kSuffix = ".lock";

private:
    UniqueFd fd_;
};

}  // namespace ns
