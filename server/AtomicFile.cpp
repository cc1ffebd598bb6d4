#include "server/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "server/UniqueFd.h"
#include "system/Cleanup.h"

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
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.Valid()) Fail("cannot open the lock file", lockPath, errno);
    while (::flock(fd.Get(), LOCK_EX) != 0)
        if (errno != EINTR) Fail("cannot lock", lockPath, errno);
    return fd;
}

void ReplaceFileAtomically(const std::string& path, const std::function<void(int fd)>& fill) {
    const std::filesystem::path target(path);
    std::string folder = target.parent_path().string();
    if (folder.empty()) folder = ".";
    // A dot name: the temporary file is never taken for a served one by a person looking.
    std::string temp = folder + "/." + target.filename().string() + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) Fail("cannot create a temporary file in", folder, errno);
    temp = name.data();
    bool open = true;
    bool renamed = false;
    Cleanup undo([&] {
        if (open) ::close(fd);
        if (!renamed) ::unlink(temp.c_str());
    });

    fill(fd);
    if (::fchmod(fd, 0644) != 0) Fail("cannot set the mode of", temp, errno);
    // The data reaches the disk before the name does: after a crash the name holds the old
    // file or the whole new one.
    if (::fsync(fd) != 0) Fail("cannot sync", temp, errno);
    open = false;
    if (::close(fd) != 0) Fail("cannot close", temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) Fail("cannot rename over", path, errno);
    renamed = true;
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) ::fsync(dir.Get());
}

}  // namespace ns
