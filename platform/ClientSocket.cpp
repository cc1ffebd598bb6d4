#include "platform/ClientSocket.h"

#include <atomic>
#include <cerrno>

#include "platform/DispatchErrors.h"
#include "platform/MainLoop.h"
#include "platform/SocketOps.h"
#include "platform/SocketWatch.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

enum class LinkState { Closed, Connecting, Connected };

Mutex gResolverMutex;
THostResolver gResolver NS_GUARDED_BY(gResolverMutex);

std::vector<std::string> Resolve(const std::string& host) {
    THostResolver resolver;
    {
        MutexLock guard(gResolverMutex);
        resolver = gResolver;
    }
    return resolver ? resolver(host) : sockops::Resolve(host);
}

}  // namespace

bool IsWouldBlockError(int code) {
    return code == kErrWouldBlock || code == EWOULDBLOCK || code == EAGAIN || code == EINPROGRESS;
}

std::string SocketErrorText(int code) {
    return sockops::ErrorText(code);
}

struct TClientSocket::Impl : std::enable_shared_from_this<TClientSocket::Impl> {
    // Guards fd, state, generation and the watch; never held while a handler runs.
    Mutex io;
    TSocketHandle fd NS_GUARDED_BY(io) = sockops::kNoSocket;
    std::atomic<LinkState> state{LinkState::Closed};
    // Counts connections, so that an event posted for an old one is dropped.
    uint64_t generation NS_GUARDED_BY(io) = 0;
    // The socket's current watch; a report of any other is stale.
    TSocketWatchId watchId NS_GUARDED_BY(io) = 0;
    bool watchHasRead NS_GUARDED_BY(io) = false;
    std::atomic<bool> readAttached{true};
    // A close found by Receive/Send whose OnDisconnect is still to come from the loop.
    std::atomic<bool> disconnectPending{false};

    // Held while a handler runs; the owning socket clears owner under it on destruction.
    // Everything a handler does (reading, a disconnect, a whole packet's handling) happens
    // inside it, so it comes before the reader lock and the request's locks. Re-entrant: a
    // handler may disconnect the socket, whose OnDisconnect then runs nested, or attach the
    // read event, which asks for the handler under it.
    RecursiveMutex events NS_ACQUIRED_BEFORE(io);
    TClientSocket* owner NS_GUARDED_BY(events) = nullptr;

    void RemoveWatch() NS_REQUIRES(io) {
        RemoveSocketWatch(watchId);
        watchId = 0;
    }

    // Connecting: writability; connected: readability when the read event is attached (and
    // has a handler), plus hang-up and error always.
    void RebuildWatch(bool wantRead) NS_REQUIRES(io) {
        RemoveWatch();
        if (fd == sockops::kNoSocket) return;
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

    // Returns the previous state.
    LinkState CloseFd() NS_REQUIRES(io) {
        RemoveWatch();
        if (fd != sockops::kNoSocket) sockops::Close(fd);
        fd = sockops::kNoSocket;
        return state.exchange(LinkState::Closed);
    }

    bool WantRead() NS_EXCLUDES(io) {
        RecursiveMutexLock guard(events);
        return readAttached.load() && owner && owner->OnRead;
    }

    // Runs a handler of the owner unless the socket is gone or the connection is an older one.
    template <class F>
    void Fire(uint64_t gen, F&& call) NS_EXCLUDES(io) {
        RecursiveMutexLock guard(events);
        if (!owner) return;
        {
            MutexLock lock(io);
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
    bool HandleWatch(TSocketWatchId id, unsigned cond) NS_EXCLUDES(io) {
        auto keep = shared_from_this();
        MutexLock lock(io);
        if (id != watchId || fd == sockops::kNoSocket) return false;
        uint64_t gen = generation;
        if (state.load() == LinkState::Connecting) {
            int err = sockops::PendingError(fd);
            if (err == 0 && !(cond & (wcError | wcHangUp))) {
                state.store(LinkState::Connected);
                lock.Unlock();
                bool wantRead = WantRead();
                lock.Lock();
                if (generation == gen && fd != sockops::kNoSocket) RebuildWatch(wantRead);
                lock.Unlock();
                FireNotify(gen, &TClientSocket::OnConnect);
                return false;  // replaced by the rebuilt watch
            }
            if (err == 0) err = sockops::kErrConnRefused;
            CloseFd();
            lock.Unlock();
            FireError(gen, eeConnect, err);
            return false;
        }
        if ((cond & wcRead) && readAttached.load()) {
            lock.Unlock();
            FireNotify(gen, &TClientSocket::OnRead);
            return true;
        }
        if ((cond & wcRead) && !(cond & (wcHangUp | wcError))) {
            // Detached while the loop runs: stop watching readability until re-attached.
            RebuildWatch(false);
            return false;
        }
        if (cond & (wcHangUp | wcError)) {
            int err = sockops::PendingError(fd);
            CloseFd();
            lock.Unlock();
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
        RecursiveMutexLock guard(impl_->events);
        impl_->owner = nullptr;
    }
    MutexLock lock(impl_->io);
    impl_->CloseFd();
    ++impl_->generation;
}

void TClientSocket::SetActive(bool value) {
    auto impl = impl_;
    if (!value) {
        LinkState was;
        uint64_t gen;
        {
            MutexLock lock(impl->io);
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
    sockops::TAddress addr;
    if (!sockops::ParseAddress(target, Port, addr))
        throw Exception("Socket error: invalid address (" + target + ")");
    if (Port <= 0 || Port > 65535)
        throw Exception("Socket error: invalid port (" + std::to_string(Port) + ")");

    TSocketHandle fd = sockops::Open(addr);
    const int err = sockops::Connect(fd, addr);
    bool wantRead = impl->WantRead();

    MutexLock lock(impl->io);
    impl->fd = fd;
    uint64_t gen = ++impl->generation;
    std::weak_ptr<Impl> weak = impl;
    if (err == 0) {
        impl->state.store(LinkState::Connected);
        impl->RebuildWatch(wantRead);
        PostToMain([weak, gen] {
            if (auto self = weak.lock()) self->FireNotify(gen, &TClientSocket::OnConnect);
        });
    } else if (IsWouldBlockError(err)) {
        impl->state.store(LinkState::Connecting);
        impl->RebuildWatch(false);
    } else {
        // Active until the error is delivered, as for a connect that fails later.
        impl->state.store(LinkState::Connecting);
        PostToMain([weak, gen, err] {
            auto self = weak.lock();
            if (!self) return;
            {
                MutexLock l(self->io);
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
    MutexLock lock(impl->io);
    if (impl->state.load() == LinkState::Connected && impl->watchHasRead != wantRead)
        impl->RebuildWatch(wantRead);
}

bool TClientSocket::ReadEventAttached() const {
    return impl_->readAttached.load();
}

int32_t TClientSocket::Receive(void* buffer, int32_t count) {
    auto impl = impl_;
    if (count <= 0) return 0;
    MutexLock lock(impl->io);
    if (impl->state.load() != LinkState::Connected) return -1;
    int err = 0;
    const int64_t n = sockops::Receive(impl->fd, buffer, static_cast<size_t>(count), err);
    if (n > 0) return static_cast<int32_t>(n);
    if (n < 0 && IsWouldBlockError(err)) return -1;
    uint64_t gen = impl->generation;
    impl->CloseFd();
    lock.Unlock();
    impl->PostBroken(gen, eeReceive, err);
    return n == 0 ? 0 : -1;
}

int32_t TClientSocket::Send(const void* buffer, int32_t count, bool more) {
    auto impl = impl_;
    if (count <= 0) return 0;
    MutexLock lock(impl->io);
    if (impl->state.load() != LinkState::Connected) return -1;
    int err = 0;
    const int64_t n = sockops::Send(impl->fd, buffer, static_cast<size_t>(count), more, err);
    if (n >= 0) return static_cast<int32_t>(n);
    if (IsWouldBlockError(err)) return -1;
    uint64_t gen = impl->generation;
    impl->CloseFd();
    lock.Unlock();
    impl->PostBroken(gen, eeSend, err);
    return -1;
}

bool TClientSocket::WaitReadable(int timeoutMs, const TWakeSignal* wake) {
    TSocketHandle fd;
    {
        MutexLock lock(impl_->io);
        if (impl_->state.load() != LinkState::Connected) return false;
        fd = impl_->fd;
    }
    return sockops::WaitReadable(fd, wake, timeoutMs);
}

bool TClientSocket::TakePendingDisconnect() {
    return impl_->disconnectPending.exchange(false);
}

THostResolver TClientSocket::SetResolver(THostResolver resolver) {
    MutexLock guard(gResolverMutex);
    std::swap(gResolver, resolver);
    return resolver;
}

}  // namespace ns
