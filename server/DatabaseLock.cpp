#include "server/DatabaseLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "server/CommandLine.h"
#include "server/DatabaseUri.h"

namespace ns {

namespace {

// The holder writes its process id into the file; only for the message.
std::string HolderOf(int fd) {
    // The text is cut at the first non-digit, so "4711\n" gives "4711". An empty or unreadable
    // file gives an empty string, and the message then names no process.
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return {};
    std::string pid(text, static_cast<size_t>(got));
    const size_t end = pid.find_first_not_of("0123456789");
    if (end != std::string::npos) pid.resize(end);
    return pid;
}

// The lock file open and locked, or the reason it is not.
UniqueFd Lock(const std::string& databasePath, std::string& problem) {
    const std::string lockPath = databasePath + TDatabaseLock::kSuffix;
    // No O_TRUNC here: the file may hold the pid of the running holder, which the message below
    // needs.
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        problem =
            "the database lock file \"" + lockPath + "\" cannot be opened: " + std::strerror(errno);
        return {};
    }
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved before a further call can change errno.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const std::string holder = HolderOf(fd.Get());
            problem = "the database \"" + databasePath + "\" is in use by another server" +
                      (holder.empty() ? "" : " (process " + holder + ")") + ": \"" + lockPath +
                      "\" is locked";
        } else {
            problem = "the database lock file \"" + lockPath +
                      "\" cannot be locked: " + std::strerror(error);
        }
        return {};
    }
    return fd;
}

}  // namespace

TDatabaseLock TDatabaseLock::Take(const std::string& databasePath) {
    TDatabaseLock lock;
    // A database server keeps its own data consistent between the servers that share it.
    if (databasePath == ":memory:" || IsPostgresUri(databasePath)) return lock;
    std::string problem;
    lock.fd_ = Lock(databasePath, problem);
    if (!lock.fd_.Valid()) throw TConfigError(problem);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.fd_.Get(), 0) == 0) {
        const ssize_t written = ::pwrite(lock.fd_.Get(), pid.data(), pid.size(), 0);
        (void)written;  // the pid only makes the message of a second server clearer
    }
    return lock;
}

std::string TDatabaseLock::Problem(const std::string& databasePath) {
    if (databasePath == ":memory:" || IsPostgresUri(databasePath)) return {};
    std::string problem;
    Lock(databasePath, problem);  // let go at once
    return problem;
}

}  // namespace ns
