#include "platform/ClientSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "encoding/NsErrors.h"
#include "platform/DispatchErrors.h"
#include "platform/MainLoop.h"
#include "platform/SocketWatch.h"

namespace ns {

namespace {

enum class LinkState { Closed, Connecting, Connected };

#ifdef MSG_MORE
constexpr int kSendMoreFlag = MSG_MORE;
#else
constexpr int kSendMoreFlag = 0;  // no such hint here: each send goes out as it comes
#endif

std::mutex gResolverMutex;
THostResolver gResolver;

std::vector<std::string> SystemResolve(const std::string& host) {
    std::vector<std::string> result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            ai->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (inet_ntop(ai->ai_family, addr, text, sizeof text)) result.emplace_back(text);
    }
    freeaddrinfo(list);
    return result;
}

std::vector<std::string> Resolve(const std::string& host) {
    THostResolver resolver;
    {
        std::lock_guard<std::mutex> guard(gResolverMutex);
        resolver = gResolver;
    }
    return resolver ? resolver(host) : SystemResolve(host);
}

// Numeric IPv4 (in the lenient dotted forms) or IPv6 text to a socket address.
bool ParseAddress(const std::string& text, int32_t port, sockaddr_storage& out, socklen_t& len) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (!text.empty() && inet_aton(text.c_str(), &v4->sin_addr)) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

bool IsWouldBlockError(int code) {
    return code == kErrWouldBlock || code == EWOULDBLOCK || code == EAGAIN || code == EINPROGRESS;
}

struct TClientSocket::Impl : std::enable_shared_from_this<TClientSocket::Impl> {
    // Guards fd, state, generation and the watch; never held while a handler runs.
    std::mutex io;
    int fd = -1;
    std::atomic<LinkState> state{LinkState::Closed};
    // Counts connections, so that an event posted for an old one is dropped.
    uint64_t generation = 0;
    // The socket's current watch; a report of any other is stale.
    TSocketWatchId watchId = 0;
    bool watchHasRead = false;
    std::atomic<bool> readAttached{true};
    // A close found by Receive/Send whose OnDisconnect is still to come from the loop.
    std::atomic<bool> disconnectPending{false};

    // Held while a handler runs; the owning socket clears owner under it on destruction.
    // Everything a handler does (reading, a disconnect, a whole packet's handling) happens
    // inside it, so it comes before the reader lock and the request's locks.
    std::recursive_mutex events;
    TClientSocket* owner = nullptr;

    // Caller holds io.
    void RemoveWatch() {
        RemoveSocketWatch(watchId);
        watchId = 0;
    }

    // Caller holds io. Connecting: writability; connected: readability when the read event
    // is attached (and has a handler), plus hang-up and error always.
    void RebuildWatch(bool wantRead) {
        RemoveWatch();
        if (fd < 0) return;
        unsigned cond = 0;
        watchHasRead = false;
        if (state.load() == LinkState::Connecting) {
            cond = wcWrite;
        } else if (wantRead) {
            cond = wcRead;
            watchHasRead = true;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        watchId = AddSocketWatch(fd, cond, [weak](TSocketWatchId id, unsigned conditions) {
            return OnWatch(weak, id, conditions);
        });
    }

    // Caller holds io. Returns the previous state.
    LinkState CloseFd() {
        RemoveWatch();
        if (fd >= 0) ::close(fd);
        fd = -1;
        return state.exchange(LinkState::Closed);
    }

    bool WantRead() {
        std::lock_guard<std::recursive_mutex> guard(events);
        return readAttached.load() && owner && owner->OnRead;
    }

    // Runs a handler of the owner unless the socket is gone or the connection is an older one.
    template <class F>
    void Fire(uint64_t gen, F&& call) {
        std::lock_guard<std::recursive_mutex> guard(events);
        if (!owner) return;
        {
            std::lock_guard<std::mutex> lock(io);
            if (generation != gen) return;
        }
        call(*owner);
    }

    void FireError(uint64_t gen, TErrorEvent kind, int code) {
        Fire(gen, [&](TClientSocket& s) {
            if (!s.OnError) return;
            auto handler = s.OnError;
            int errorCode = code;
            handler(s, kind, errorCode);
        });
    }

    void FireNotify(uint64_t gen, TSocketNotifyEvent TClientSocket::*event) {
        Fire(gen, [&](TClientSocket& s) {
            auto handler = s.*event;
            if (handler) handler(s);
        });
    }

    // A fatal error or the peer's close seen outside the main loop: the socket is already
    // closed; its events follow from the main loop.
    void PostBroken(uint64_t gen, TErrorEvent kind, int errorCode) {
        std::weak_ptr<Impl> weak = weak_from_this();
        disconnectPending.store(true);
        PostToMain([weak, gen, kind, errorCode] {
            auto self = weak.lock();
            if (!self) return;
            if (errorCode != 0) self->FireError(gen, kind, errorCode);
            if (self->disconnectPending.exchange(false))
                self->FireNotify(gen, &TClientSocket::OnDisconnect);
        });
    }

    static bool OnWatch(const std::weak_ptr<Impl>& weak, TSocketWatchId id, unsigned cond) {
        auto self = weak.lock();
        if (!self) return false;
        try {
            return self->HandleWatch(id, cond);
        } catch (...) {
            StashDispatchError(std::current_exception());
            return true;
        }
    }

    // False when the watch is to end (it was already replaced or removed where it ends).
    bool HandleWatch(TSocketWatchId id, unsigned cond) {
        auto keep = shared_from_this();
        std::unique_lock<std::mutex> lock(io);
        if (id != watchId || fd < 0) return false;
        uint64_t gen = generation;
        if (state.load() == LinkState::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0 && !(cond & (wcError | wcHangUp))) {
                state.store(LinkState::Connected);
                lock.unlock();
                bool wantRead = WantRead();
                lock.lock();
                if (generation == gen && fd >= 0) RebuildWatch(wantRead);
                lock.unlock();
                FireNotify(gen, &TClientSocket::OnConnect);
                return false;  // replaced by the rebuilt watch
            }
            if (err == 0) err = ECONNREFUSED;
            CloseFd();
            lock.unlock();
            FireError(gen, eeConnect, err);
            return false;
        }
        if ((cond & wcRead) && readAttached.load()) {
            lock.unlock();
            FireNotify(gen, &TClientSocket::OnRead);
            return true;
        }
        if ((cond & wcRead) && !(cond & (wcHangUp | wcError))) {
            // Detached while the loop runs: stop watching readability until re-attached.
            RebuildWatch(false);
            return false;
        }
        if (cond & (wcHangUp | wcError)) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            CloseFd();
            lock.unlock();
            if (err != 0) FireError(gen, eeReceive, err);
            FireNotify(gen, &TClientSocket::OnDisconnect);
            return false;
        }
        return true;
    }
};

TClientSocket::TClientSocket() : impl_(std::make_shared<Impl>()) {
    impl_->owner = this;
}

TClientSocket::~TClientSocket() {
    {
        std::lock_guard<std::recursive_mutex> guard(impl_->events);
        impl_->owner = nullptr;
    }
    std::lock_guard<std::mutex> lock(impl_->io);
    impl_->CloseFd();
    ++impl_->generation;
}

void TClientSocket::SetActive(bool value) {
    auto impl = impl_;
    if (!value) {
        LinkState was;
        uint64_t gen;
        {
            std::lock_guard<std::mutex> lock(impl->io);
            was = impl->CloseFd();
            // Events still posted for the connection just closed here are dropped.
            if (was != LinkState::Closed) ++impl->generation;
            gen = impl->generation;
        }
        if (was == LinkState::Connected) impl->FireNotify(gen, &TClientSocket::OnDisconnect);
        return;
    }
    if (Active()) return;

    std::string target = Address;
    if (target.empty()) {
        if (Host.empty()) throw Exception("Socket error: no address or host to connect to");
        std::vector<std::string> found = Resolve(Host);
        if (found.empty()) throw Exception("Socket error: host not found (" + Host + ")");
        target = found.front();
    }
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    if (!ParseAddress(target, Port, addr, addrLen))
        throw Exception("Socket error: invalid address (" + target + ")");
    if (Port <= 0 || Port > 65535)
        throw Exception("Socket error: invalid port (" + std::to_string(Port) + ")");

    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Exception(std::string("Socket error: ") + std::strerror(errno));
    int one = 1;
    // Requests and their replies are small and latency-bound.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen);
    } while (rc != 0 && errno == EINTR);
    int err = rc == 0 ? 0 : errno;
    bool wantRead = impl->WantRead();

    std::lock_guard<std::mutex> lock(impl->io);
    impl->fd = fd;
    uint64_t gen = ++impl->generation;
    std::weak_ptr<Impl> weak = impl;
    if (rc == 0) {
        impl->state.store(LinkState::Connected);
        impl->RebuildWatch(wantRead);
        PostToMain([weak, gen] {
            if (auto self = weak.lock()) self->FireNotify(gen, &TClientSocket::OnConnect);
        });
    } else if (err == EINPROGRESS) {
        impl->state.store(LinkState::Connecting);
        impl->RebuildWatch(false);
    } else {
        // Active until the error is delivered, as for a connect that fails later.
        impl->state.store(LinkState::Connecting);
        PostToMain([weak, gen, err] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard<std::mutex> l(self->io);
                if (self->generation != gen) return;
                self->CloseFd();
            }
            self->FireError(gen, eeConnect, err);
        });
    }
}

bool TClientSocket::Active() const {
    return impl_->state.load() != LinkState::Closed;
}

bool TClientSocket::Connected() const {
    return impl_->state.load() == LinkState::Connected;
}

// Detaching only sets the flag; the watch stops asking for readability the first time it
// fires while detached. A receive loop on the main thread so costs no watch changes.
void TClientSocket::DetachReadEvent() {
    impl_->readAttached.store(false);
}

void TClientSocket::AttachReadEvent() {
    auto impl = impl_;
    impl->readAttached.store(true);
    bool wantRead = impl->WantRead();
    std::lock_guard<std::mutex> lock(impl->io);
    if (impl->state.load() == LinkState::Connected && impl->watchHasRead != wantRead)
        impl->RebuildWatch(wantRead);
}

bool TClientSocket::ReadEventAttached() const {
    return impl_->readAttached.load();
}

int32_t TClientSocket::Receive(void* buffer, int32_t count) {
    auto impl = impl_;
    if (count <= 0) return 0;
    std::unique_lock<std::mutex> lock(impl->io);
    if (impl->state.load() != LinkState::Connected) return -1;
    ssize_t n;
    do {
        n = ::recv(impl->fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<int32_t>(n);
    int err = n == 0 ? 0 : errno;
    if (n < 0 && IsWouldBlockError(err)) return -1;
    uint64_t gen = impl->generation;
    impl->CloseFd();
    lock.unlock();
    impl->PostBroken(gen, eeReceive, err);
    return n == 0 ? 0 : -1;
}

int32_t TClientSocket::Send(const void* buffer, int32_t count, bool more) {
    auto impl = impl_;
    if (count <= 0) return 0;
    std::unique_lock<std::mutex> lock(impl->io);
    if (impl->state.load() != LinkState::Connected) return -1;
    ssize_t n;
    do {
        n = ::send(impl->fd, buffer, static_cast<size_t>(count),
                   MSG_DONTWAIT | MSG_NOSIGNAL | (more ? kSendMoreFlag : 0));
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int32_t>(n);
    int err = errno;
    if (IsWouldBlockError(err)) return -1;
    uint64_t gen = impl->generation;
    impl->CloseFd();
    lock.unlock();
    impl->PostBroken(gen, eeSend, err);
    return -1;
}

bool TClientSocket::WaitReadable(int timeoutMs, int wakeFd) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(impl_->io);
        if (impl_->state.load() != LinkState::Connected) return false;
        fd = impl_->fd;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool TClientSocket::TakePendingDisconnect() {
    return impl_->disconnectPending.exchange(false);
}

void TClientSocket::Lock() {
    lock_.lock();
}

void TClientSocket::Unlock() {
    lock_.unlock();
}

THostResolver TClientSocket::SetResolver(THostResolver resolver) {
    std::lock_guard<std::mutex> guard(gResolverMutex);
    std::swap(gResolver, resolver);
    return resolver;
}

}  // namespace ns
