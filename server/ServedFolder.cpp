#include "server/ServedFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "server/ServiceError.h"

namespace ns {

namespace {

constexpr size_t kMaxNameLength = 255;

bool EqualsIgnoringAsciiCase(std::string_view a, const char* b) {
    const size_t n = a.size();
    for (size_t i = 0; i < n; ++i) {
        if (b[i] == '\0') return false;
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return b[n] == '\0';
}

// Out of descriptors is the server's trouble, not the client's: it must not read as a
// missing file or a refused one.
[[noreturn]] void ThrowOpenFailure(int error, int32_t code, const char* message) {
    if (error == EMFILE || error == ENFILE || error == ENOMEM)
        throw TServiceError(seTooManyOpenFiles, "Too many open files on the server");
    throw TServiceError(code, message);
}

// The folder's entry that name refers to; the smallest name wins among several that differ
// only in case, so the choice does not depend on the directory's order.
std::optional<std::string> FindEntry(int dirFd, std::string_view name) {
    const int scanFd = ::dup(dirFd);
    if (scanFd < 0) ThrowOpenFailure(errno, seNoServedFolder, "The served folder is not available");
    DIR* dir = ::fdopendir(scanFd);
    if (!dir) {
        const int error = errno;
        ::close(scanFd);
        ThrowOpenFailure(error, seNoServedFolder, "The served folder is not available");
    }
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        if (!EqualsIgnoringAsciiCase(name, entry->d_name)) continue;
        if (name == entry->d_name) {
            found = entry->d_name;
            break;
        }
        if (!found || *found > entry->d_name) found = entry->d_name;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool TServedFolder::ValidFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

UniqueFd TServedFolder::Open(std::string_view name) const {
    if (root_.empty()) throw TServiceError(seNoServedFolder, "No files are served");
    if (!ValidFileName(name)) throw TServiceError(seInvalidFileName, "Invalid file name");

    const UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid())
        ThrowOpenFailure(errno, seNoServedFolder, "The served folder is not available");
    const std::optional<std::string> entry = FindEntry(dir.Get(), name);
    if (!entry) throw TServiceError(seFileNotFound, "File not found");

    // O_NOFOLLOW: a link never leads out of the folder; O_NONBLOCK: a FIFO cannot stall us.
    UniqueFd file(::openat(dir.Get(), entry->c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.Valid()) {
        if (errno == ENOENT) throw TServiceError(seFileNotFound, "File not found");
        ThrowOpenFailure(errno, seFileAccessDenied, "Access denied");
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw TServiceError(seFileAccessDenied, "Access denied");
    return file;
}

}  // namespace ns
