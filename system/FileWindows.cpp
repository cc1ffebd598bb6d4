#include "system/File.h"

#include <algorithm>
#include <random>

#include "system/WideText.h"

namespace ns {
namespace {

HANDLE AsHandle(TNativeFile native) {
    return reinterpret_cast<HANDLE>(native);
}

// ReadFile and WriteFile move at most a DWORD's worth of bytes per call.
constexpr int64_t kMaxTransfer = 1 << 30;

}  // namespace

TFile TFile::Open(const std::string& path, FileMode mode) {
    const std::wstring wide = Widen(path);
    if (wide.empty() && !path.empty()) return TFile();
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
        case FileMode::Read:
            break;
        case FileMode::Write:
            access = GENERIC_WRITE;
            break;
        case FileMode::ReadWrite:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
        case FileMode::Create:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case FileMode::OpenOrCreate:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
    }
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // No security attributes: the handle is not inherited by programs this one starts.
    const HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    return TFile(reinterpret_cast<TNativeFile>(h));
}

TFile TFile::CreateUnique(std::string& name) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t kRandom = 6;
    if (name.size() < kRandom || name.compare(name.size() - kRandom, kRandom, "XXXXXX") != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return TFile();
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = name.size() - kRandom; i < name.size(); ++i)
            name[i] = kLetters[letter(pick)];
        const std::wstring wide = Widen(name);
        if (wide.empty()) return TFile();
        const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return TFile(reinterpret_cast<TNativeFile>(h));
        if (::GetLastError() != ERROR_FILE_EXISTS) return TFile();
    }
    return TFile();
}

int64_t TFile::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
        if (!::ReadFile(AsHandle(native_), p + done, want, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done;
}

int64_t TFile::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
        if (!::WriteFile(AsHandle(native_), p + done, want, &n, nullptr) || n == 0) break;
        done += n;
    }
    return done;
}

int64_t TFile::Seek(int64_t offset, FileOrigin origin) {
    const DWORD method = origin == FileOrigin::Begin     ? FILE_BEGIN
                         : origin == FileOrigin::Current ? FILE_CURRENT
                                                         : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(AsHandle(native_), distance, &position, method)) return -1;
    return position.QuadPart;
}

int64_t TFile::Size() {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(AsHandle(native_), &size)) return -1;
    return size.QuadPart;
}

bool TFile::Truncate(int64_t size) {
    // The end of a file is set at the position: go there and come back.
    const int64_t position = Seek(0, FileOrigin::Current);
    if (position < 0 || Seek(size, FileOrigin::Begin) < 0) return false;
    const bool cut = ::SetEndOfFile(AsHandle(native_));
    const DWORD error = ::GetLastError();
    const bool back = Seek(position, FileOrigin::Begin) >= 0;
    if (!cut) ::SetLastError(error);
    return cut && back;
}

bool TFile::Sync() {
    // kNoFile is also the handle Windows uses for the current process.
    if (native_ == kNoFile) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return ::FlushFileBuffers(AsHandle(native_));
}

bool TFile::MakeExecutable() {
    return true;
}

bool TFile::MakeReadable() {
    return true;
}

bool TFile::Close() {
    if (native_ == kNoFile) return true;
    const bool closed = ::CloseHandle(AsHandle(native_));
    native_ = kNoFile;
    return closed;
}

bool RenameReplacing(const std::string& source, const std::string& target) {
    const std::wstring from = Widen(source);
    const std::wstring to = Widen(target);
    if (from.empty() || to.empty()) return false;
    // ReplaceFileW keeps the target's attributes and security and swaps in one step; it needs
    // a target, so a first install moves the file instead.
    const DWORD existing = ::GetFileAttributesW(to.c_str());
    // A file never takes a folder's place (not every ReplaceFileW refuses that by itself).
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (existing != INVALID_FILE_ATTRIBUTES) {
        return ::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                              nullptr, nullptr);
    }
    return ::MoveFileExW(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool RemoveFile(const std::string& path) {
    const std::wstring wide = Widen(path);
    return !wide.empty() && ::DeleteFileW(wide.c_str());
}

bool FileExists(const std::string& path) {
    const std::wstring wide = Widen(path);
    if (wide.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsSpecialFile(const std::string& path) {
    const std::wstring wide = Widen(path);
    if (wide.empty()) return false;
    // Opened without access, only to ask what it is: NUL, CON, a named pipe.
    const HANDLE handle =
        ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD type = ::GetFileType(handle);
    ::CloseHandle(handle);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

std::string LastFileError() {
    const DWORD error = ::GetLastError();
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? Narrow(text, static_cast<int>(length)) : std::string();
    if (text) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    if (message.empty()) message = "Windows error " + std::to_string(error);
    ::SetLastError(error);
    return message;
}

}  // namespace ns
