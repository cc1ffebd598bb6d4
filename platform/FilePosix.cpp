/*
 * Wraps a POSIX file descriptor with whole-count reads and writes, seeking, sizing and closing.
 * Failures are not raised: they show in the returned value, and LastFileError turns errno into
 * text. Read, Write and Seek share the descriptor's one file offset.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ns {

TFile::~TFile() {
    Close();
}

TFile& TFile::operator=(TFile&& other) noexcept {
    if (this != &other) {
        // Closed first, since overwriting native_ would leak the descriptor held so far.
        Close();
        native_ = other.Release();
    }
    return *this;
}

TFile TFile::Open(const std::string& path, FileMode mode) {
    int flags = O_CLOEXEC;
    switch (mode) {
        case FileMode::Read:
            flags |= O_RDONLY;
            break;
        case FileMode::Write:
            flags |= O_WRONLY;
            break;
        case FileMode::ReadWrite:
            flags |= O_RDWR;
            break;
        case FileMode::Create:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
    }
    // 0644 matters only when O_CREAT makes a new file, and the umask still narrows it.
    return TFile(::open(path.c_str(), flags, 0644));
}

int64_t TFile::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n = ::read(native_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        // End of file and errors both stop here: asked for 100 bytes with 60 left, reads of 60 and
        // 0 return 60.
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFile::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        const ssize_t n = ::write(native_, p + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFile::Seek(int64_t offset, FileOrigin origin) {
    const int whence = origin == FileOrigin::Begin     ? SEEK_SET
                       : origin == FileOrigin::Current ? SEEK_CUR
                                                       : SEEK_END;
    return ::lseek(native_, offset, whence);
}

int64_t TFile::Size() {
    struct stat st {};
    if (::fstat(native_, &st) != 0) return -1;
    return st.st_size;
}

bool TFile::Truncate(int64_t size) {
    return ::ftruncate(native_, size) == 0;
}

bool TFile::Close() {
    if (native_ == kNoFile) return true;
    const int closed = ::close(native_);
    // Cleared even when close fails, so a later Close cannot hit a reused descriptor number.
    native_ = kNoFile;
    return closed == 0;
}

std::string LastFileError() {
    // Call right after the failure, before another call changes errno.
    return std::strerror(errno);
}

}  // namespace ns
