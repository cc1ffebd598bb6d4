#pragma once
// The system calls behind TClientSocket (platform/ClientSocket.cpp), one implementation per
// system: SocketOpsPosix.cpp and SocketOpsWindows.cpp. Error codes are the system's own
// (errno values, or WSAGetLastError's).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/SocketWatch.h"
#include "platform/WakeSignal.h"

namespace ns::sockops {

// No socket: -1 on POSIX, INVALID_SOCKET on Windows.
inline constexpr TSocketHandle kNoSocket = static_cast<TSocketHandle>(-1);
// The code a connect that failed without saying why reports: refused.
extern const int kErrConnRefused;

// A socket address, large enough for either family (sockaddr_storage is 128 bytes).
struct TAddress {
    alignas(8) unsigned char bytes[128] = {};
    int length = 0;
};

// Numeric IPv4 (in the lenient dotted forms) or IPv6 text to an address.
bool ParseAddress(const std::string& text, int32_t port, TAddress& out);
// The system's name lookup: numeric addresses, none when the name does not resolve.
std::vector<std::string> Resolve(const std::string& host);

// A non-blocking stream socket for the address's family, with no send delay: requests and
// their replies are small and latency-bound. Throws ns::Exception.
TSocketHandle Open(const TAddress& address);
// Starts a connect: 0 when it is done at once, a would-block code while it goes on
// (IsWouldBlockError), otherwise the error.
int Connect(TSocketHandle socket, const TAddress& address);
void Close(TSocketHandle socket);
// The socket's pending error (SO_ERROR), 0 for none.
int PendingError(TSocketHandle socket);
// The system's words for an error code ("Connection refused").
std::string ErrorText(int code);

// Non-blocking. Bytes moved, 0 when the peer closed (Receive), or -1 with error set.
// `more`: more bytes follow at once (a hint the system may ignore).
int64_t Receive(TSocketHandle socket, void* buffer, size_t count, int& error);
int64_t Send(TSocketHandle socket, const void* buffer, size_t count, bool more, int& error);

// Waits at most timeoutMs until socket can be read (data, close or error); wake (may be
// null), once set, ends the wait early.
bool WaitReadable(TSocketHandle socket, const TWakeSignal* wake, int timeoutMs);

}  // namespace ns::sockops
