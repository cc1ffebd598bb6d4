/*
 * Thin calls on raw descriptors that the caller owns and closes, plus one function that writes a
 * whole small file and returns only after fsync.
 */
#include "platform/FileSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ns {

int OpenKeepingContent(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

bool SyncFile(int fd) {
    return ::fsync(fd) == 0;
}

bool MakeExecutable(int fd) {
    return ::fchmod(fd, 0755) == 0;
}

bool WriteFileSynced(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, which keeps the loop from spinning.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close may change errno, so the first failure's code is kept across it; close's own failure
    // counts only when all before it succeeded.
    const int error = errno;
    if (::close(fd) != 0 && ok) return false;
    errno = error;
    return ok;
}

}  // namespace ns
