#pragma once
// The few socket calls the tests make themselves, the same on every system (POSIX sockets,
// or Winsock on Windows). Errors are the system's codes, as TClientSocket reports them.
#include <cstddef>
#include <cstdint>

#include "platform/SocketWatch.h"

namespace ns::test {

// No socket (-1 on POSIX, INVALID_SOCKET on Windows).
inline constexpr TSocketHandle kNoTestSocket = static_cast<TSocketHandle>(-1);

extern const int kErrConnRefused;
extern const int kErrConnReset;

// A connected pair of non-blocking stream sockets (a loopback TCP link where the system has
// no local pairs). Throws std::runtime_error.
void MakeSocketPair(TSocketHandle (&ends)[2]);
// A blocking listener on 127.0.0.1, on an ephemeral port unless port is set. Throws.
TSocketHandle ListenLoopback(int backlog, uint16_t& port);
// The next client of listener, or an invalid handle (IsValidSocket false).
TSocketHandle AcceptSocket(TSocketHandle listener);
// A blocking client connected to 127.0.0.1:port. Throws std::runtime_error.
TSocketHandle ConnectLoopback(uint16_t port);
// Sends each write at once (TCP_NODELAY).
void SetNoDelay(TSocketHandle socket);
// Ends both directions; a read blocked on the socket in another thread returns.
void ShutdownSocket(TSocketHandle socket);
bool IsValidSocket(TSocketHandle socket);
void CloseSocket(TSocketHandle socket);
// Makes the next CloseSocket send a reset instead of an orderly close.
void ResetOnClose(TSocketHandle socket);

// One send or receive: the byte count, 0 when the peer closed (read), or negative with
// LastSocketError set.
long WriteSome(TSocketHandle socket, const void* data, size_t size);
long ReadSome(TSocketHandle socket, void* data, size_t size);
int LastSocketError();
bool IsInterrupted(int error);
bool IsWouldBlock(int error);
// Waits at most timeoutMs until socket is readable (or writable when forWrite).
bool WaitSocket(TSocketHandle socket, bool forWrite, int timeoutMs);

// Reads exactly size bytes, resuming after short reads and interruptions; false when the
// peer closes, on an error, or (timeoutMs >= 0) when no byte arrives for timeoutMs.
bool ReadExactly(TSocketHandle socket, void* data, size_t size, int timeoutMs = -1);
// Writes all size bytes of a blocking socket; false on an error or a closed peer.
bool WriteAll(TSocketHandle socket, const void* data, size_t size);

}  // namespace ns::test
