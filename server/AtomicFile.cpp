/*
 * Rewrites files in one step and makes the processes that do so take turns, using POSIX
 * descriptors. A read-modify-write caller takes LockBeside first and keeps its descriptor until
 * ReplaceFileAtomically has returned, because the replacement itself takes no lock. A fill
 * callback can use WriteAll to put its bytes on the descriptor it receives.
 */
#include "server/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "server/UniqueFd.h"
#include "system/ReplaceFile.h"

namespace ns {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw std::runtime_error(what + " \"" + path + "\": " + std::strerror(error));
}

}  // namespace

void WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        // After a short write, say 4096 of 10000 bytes, the next round writes the remaining 5904
        // from where this one stopped.
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

UniqueFd LockBeside(const std::string& path) {
    const std::filesystem::path target(path);
    std::string folder = target.parent_path().string();
    if (folder.empty()) folder = ".";
    // A file of its own, never the data file: the data file is replaced by rename, and a lock
    // on the old inode would not exclude a process that opened the new one.
    const std::string lockPath = folder + "/." + target.filename().string() + ".lock";
    // O_CLOEXEC matters for the lock: a program started by exec would otherwise inherit the
    // descriptor and keep the lock held after this process closes its own.
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) Fail("cannot open the lock file", lockPath, errno);
    while (::flock(fd.Get(), LOCK_EX) != 0)
        if (errno != EINTR) Fail("cannot lock", lockPath, errno);
    return fd;
}

void ReplaceFileAtomically(const std::string& path, const std::function<void(int fd)>& fill) {
    std::optional<TFileReplacement> replacement = TFileReplacement::Create(path);
    if (!replacement) Fail("cannot create a temporary file beside", path, errno);
    // An exception from fill skips Commit and passes to the caller.
    fill(replacement->File().Native());
    switch (replacement->Commit(ReplacementMode::Readable)) {
        case ReplacementStep::Done:
            return;
        case ReplacementStep::Write:
            Fail("cannot sync", replacement->TempPath(), errno);
        case ReplacementStep::Replace:
            Fail("cannot rename over", path, errno);
    }
}

}  // namespace ns
