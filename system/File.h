#pragma once
// An open file through the operating system's own calls. Each system has its implementation
// (FilePosix.cpp, FileWindows.cpp) and the build compiles the one for its target. Names are
// UTF-8; on Windows they are widened for the system's calls. The streams of encoding/ sit on
// this, so it depends on nothing of the engine.
#include <cstdint>
#include <string>

namespace ns {

// What the system calls an open file: a descriptor, or a HANDLE held as an integer; and the
// characters that end a folder's name in a path.
#ifdef _WIN32
using TNativeFile = std::intptr_t;
inline constexpr const char* kPathSeparators = "\\/";
#else
using TNativeFile = int;
inline constexpr const char* kPathSeparators = "/";
#endif
inline constexpr TNativeFile kNoFile = -1;

enum class FileMode {
    Read,
    Write,
    ReadWrite,
    Create,        // read and write; created, or emptied when it exists
    OpenOrCreate,  // read and write; created (for the owner only) when missing, content kept
};

enum class FileOrigin { Begin, Current, End };

// Owns its file and closes it when destroyed. Every call that fails leaves the reason for
// LastFileError(); on POSIX systems errno is left set as well.
class TFile {
public:
    TFile() = default;
    // Adopts a file that is already open.
    explicit TFile(TNativeFile native) : native_(native) {}
    ~TFile() { Close(); }
    TFile(TFile&& other) noexcept : native_(other.Release()) {}
    TFile& operator=(TFile&& other) noexcept {
        if (this != &other) {
            Close();
            native_ = other.Release();
        }
        return *this;
    }
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    // Not open when it fails. Others may read, write, rename and remove the file meanwhile,
    // as POSIX systems always allow.
    static TFile Open(const std::string& path, FileMode mode);
    // Creates a file that did not exist, for reading and writing by the owner only. The last
    // six characters of name ("XXXXXX") are replaced by letters and digits until the name is
    // new; name holds the name used, also when it fails.
    static TFile CreateUnique(std::string& name);

    bool IsOpen() const { return native_ != kNoFile; }
    TNativeFile Native() const { return native_; }
    TNativeFile Release() {
        const TNativeFile native = native_;
        native_ = kNoFile;
        return native;
    }

    // Up to count bytes at the position, retrying short transfers; fewer only at the end of
    // the file or on an error.
    int64_t Read(void* buffer, int64_t count);
    int64_t Write(const void* buffer, int64_t count);
    // The new position, or -1.
    int64_t Seek(int64_t offset, FileOrigin origin);
    // The size in bytes, or -1.
    int64_t Size();
    // Cuts or extends the file to size bytes (new bytes read as zero); the position stays.
    bool Truncate(int64_t size);
    // Returns once everything written has reached the disk.
    bool Sync();
    // Lets everyone run the file (rwxr-xr-x); where files carry no such bits it does nothing.
    bool MakeExecutable();
    // Lets everyone read the file (rw-r--r--); where files carry no such bits it does nothing.
    bool MakeReadable();
    // Closing an unopened file succeeds. The file is not open afterwards either way.
    bool Close();

private:
    TNativeFile native_ = kNoFile;
};

// Puts source in target's place in one step, replacing target when it exists: target names
// either its old content or source's, never anything in between. On success the new name has
// reached the disk. The source should be closed and synced.
bool RenameReplacing(const std::string& source, const std::string& target);
// Removes a file; false when it could not be removed (or did not exist).
bool RemoveFile(const std::string& path);
// Whether path names a file (not a folder) that exists.
bool FileExists(const std::string& path);
// Whether path names a device, a pipe or a socket: something to write into, which a rename
// must never replace (a folder or a regular file is not one).
bool IsSpecialFile(const std::string& path);

// Why this thread's last failed file call failed, in the system's words.
std::string LastFileError();

}  // namespace ns
