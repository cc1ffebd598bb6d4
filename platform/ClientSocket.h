#pragma once
// Non-blocking TCP client socket whose connect, read, close and error events are
// dispatched on the main loop (platform/MainLoop.h).
//
// Events and threads:
// - OnConnect, OnRead and the errors of a connect attempt arrive from the main loop.
// - Receive() and Send() run in the caller's thread. A failure of either (other than "would
//   block"), and the peer closing the link (a read of 0 bytes), close the socket at once, so
//   Active() turns false in that call; OnError (for a failure) and then OnDisconnect follow
//   from the main loop.
// - SetActive(false) on a connected socket raises OnDisconnect in the caller's thread.
// - OnError passes the error code (an errno value; WSAGetLastError's on Windows) by reference; a
// handler may clear it. The
//   socket is already closed by then, whatever the handler does with the code.
// - Handlers may destroy the socket (a reconnect from inside a handler is safe).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/Mutex.h"

namespace ns {

class TClientSocket;
class TWakeSignal;

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// The "operation would block" code as the socket layer has always numbered it (Winsock's
// WSAEWOULDBLOCK); the errno equivalents (EWOULDBLOCK, EAGAIN, EINPROGRESS) count as the same.
inline constexpr int kErrWouldBlock = 10035;
bool IsWouldBlockError(int code);
// The system's words for an error code of OnError ("Connection refused").
std::string SocketErrorText(int code);

using TSocketNotifyEvent = std::function<void(TClientSocket& socket)>;
using TSocketErrorEvent =
    std::function<void(TClientSocket& socket, TErrorEvent kind, int& errorCode)>;

// Turns a host name into numeric addresses (IPv4 or IPv6 text); an empty result means the
// name does not resolve.
using THostResolver = std::function<std::vector<std::string>(const std::string& host)>;

class TClientSocket {
public:
    TClientSocket();
    // Closes the socket without raising events.
    ~TClientSocket();
    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    // Numeric address; when empty, Host is resolved when the connect starts.
    std::string Address;
    std::string Host;
    int32_t Port = 0;

    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnDisconnect;
    TSocketNotifyEvent OnRead;
    TSocketErrorEvent OnError;

    // true starts an asynchronous connect (Active is true from then on until the socket
    // closes); a host that does not resolve or an address that does not parse raises
    // ns::Exception. false closes the socket.
    void SetActive(bool value);
    bool Active() const;
    // The connect has completed and the socket is still open.
    bool Connected() const;

    // While detached, readable data stays in the socket for Receive()/WaitReadable().
    void DetachReadEvent();
    void AttachReadEvent();
    bool ReadEventAttached() const;

    // Direct, non-blocking. Receive: bytes read (0 when the peer closed), or negative (would
    // block, error, or not connected). Send: bytes sent, or negative; `more` says more bytes
    // follow at once, so the system may hold these back to go out in one segment with them
    // (until the next Send without it). Windows has no such hint: it is ignored there.
    int32_t Receive(void* buffer, int32_t count);
    int32_t Send(const void* buffer, int32_t count, bool more = false);

    // Waits until data (or the peer's close) can be read, for at most timeoutMs; wake, when
    // given and set, ends the wait early. True when readable.
    bool WaitReadable(int timeoutMs, const TWakeSignal* wake = nullptr);

    // True once when the link closed (peer close or failure) and its OnDisconnect has not run
    // yet; the pending event is then dropped. For an owner that replaces the socket and
    // must not lose the close.
    bool TakePendingDisconnect();

    // The socket's own lock, held by a sender for the whole of one send (MutexLock).
    Mutex& SendLock() NS_RETURN_CAPABILITY(lock_) { return lock_; }

    // Name resolution used by every socket; tests replace it so nothing leaves loopback.
    // An empty resolver restores the system's. Returns the previous one.
    static THostResolver SetResolver(THostResolver resolver);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    // The socket lock (SendLock): a sender holds it for a whole send, inside the request's
    // send lock. Only the socket's io lock is taken under it, and nothing under it sends.
    Mutex lock_;
};

}  // namespace ns
