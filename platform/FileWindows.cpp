#include "platform/File.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>

namespace ns {
namespace {

HANDLE AsHandle(TNativeFile native) {
    return reinterpret_cast<HANDLE>(native);
}

// Empty, with ERROR_NO_UNICODE_TRANSLATION as the last error, when text is not UTF-8.
std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), n);
    return wide;
}

std::string Narrow(const wchar_t* text, int length) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string narrow(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, narrow.data(), n, nullptr, nullptr);
    return narrow;
}

// ReadFile and WriteFile move at most a DWORD's worth of bytes per call.
constexpr int64_t kMaxTransfer = 1 << 30;

}  // namespace

TFile::~TFile() {
    Close();
}

TFile& TFile::operator=(TFile&& other) noexcept {
    if (this != &other) {
        Close();
        // other is left at kNoFile, so only this object closes the handle from now on.
        native_ = other.Release();
    }
    return *this;
}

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
    }
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // No security attributes: the handle is not inherited by programs this one starts.
    const HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    return TFile(reinterpret_cast<TNativeFile>(h));
}

int64_t TFile::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (done < count) {
        DWORD n = 0;
        // Limited before the cast, since a larger count would lose its high bits in a DWORD. A 3
        // GiB request takes at least three calls of up to 1 GiB.
        const auto want = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
        // ReadFile reports the end of a file as success with zero bytes, so n has to be tested as
        // well as the result.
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
    // With the position at 10 and a size of 4, this moves to 4, sets the end there and then
    // returns to 10, which may lie beyond the new end.
    if (position < 0 || Seek(size, FileOrigin::Begin) < 0) return false;
    const bool cut = ::SetEndOfFile(AsHandle(native_));
    // Taken before seeking back, which could replace the reason SetEndOfFile failed.
    const DWORD error = ::GetLastError();
    const bool back = Seek(position, FileOrigin::Begin) >= 0;
    if (!cut) ::SetLastError(error);
    return cut && back;
}

bool TFile::Close() {
    if (native_ == kNoFile) return true;
    const bool closed = ::CloseHandle(AsHandle(native_));
    // Cleared whatever CloseHandle returned, so the destructor does not close the same handle
    // value again.
    native_ = kNoFile;
    return closed;
}

std::string LastFileError() {
    // Read before anything else can change it, and set again before returning, so asking twice
    // gives the same answer.
    const DWORD error = ::GetLastError();
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer; LocalFree below releases it.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? Narrow(text, static_cast<int>(length)) : std::string();
    if (text) ::LocalFree(text);
    // System messages end in a period and a line break: "Access is denied.\r\n" becomes "Access is
    // denied", ready to be put inside a longer sentence.
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    // Reached when the system has no text for the code or nothing is left after trimming; the
    // number still identifies the error.
    if (message.empty()) message = "Windows error " + std::to_string(error);
    ::SetLastError(error);
    return message;
}

}  // namespace ns
