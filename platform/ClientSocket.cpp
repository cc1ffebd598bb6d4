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

std::mutex gResolverMutex;
THostResolver gResolver;

std::vector<std::string> Resolve(const std::string& host) {
    THostResolver resolver;
    {
        std::lock_guard<std::mutex> guard(gResolverMutex);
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
    std::mutex io;
    TSocketHandle fd = sockops::kNoSocket;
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

    // Caller holds io. Returns the previous state.
    LinkState CloseFd() {
        RemoveWatch();
        if (fd != sockops::kNoSocket) sockops::Close(fd);
        fd = sockops::kNoSocket;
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
        if (id != watchId || fd == sockops::kNoSocket) return false;
        uint64_t gen = generation;
        if (state.load() == LinkState::Connecting) {
            int err = sockops::PendingError(fd);
            if (err == 0 && !(cond & (wcError | wcHangUp))) {
                state.store(LinkState::Connected);
                lock.unlock();
                bool wantRead = WantRead();
                lock.lock();
                if (generation == gen && fd != sockops::kNoSocket) RebuildWatch(wantRead);
                lock.unlock();
                FireNotify(gen, &TClientSocket::OnConnect);
                return false;  // replaced by the rebuilt watch
            }
            if (err == 0) err = sockops::kErrConnRefused;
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
            int err = sockops::PendingError(fd);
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
    sockops::TAddress addr;
    if (!sockops::ParseAddress(target, Port, addr))
        throw Exception("Socket error: invalid address (" + target + ")");
    if (Port <= 0 || Port > 65535)
        throw Exception("Socket error: invalid port (" + std::to_string(Port) + ")");

    TSocketHandle fd = sockops::Open(addr);
    const int err = sockops::Connect(fd, addr);
    bool wantRead = impl->WantRead();

    std::lock_guard<std::mutex> lock(impl->io);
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
    int err = 0;
    const int64_t n = sockops::Receive(impl->fd, buffer, static_cast<size_t>(count), err);
    if (n > 0) return static_cast<int32_t>(n);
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
    int err = 0;
    const int64_t n = sockops::Send(impl->fd, buffer, static_cast<size_t>(count), more, err);
    if (n >= 0) return static_cast<int32_t>(n);
    if (IsWouldBlockError(err)) return -1;
    uint64_t gen = impl->generation;
    impl->CloseFd();
    lock.unlock();
    impl->PostBroken(gen, eeSend, err);
    return -1;
}

bool TClientSocket::WaitReadable(int timeoutMs, const TWakeSignal* wake) {
    TSocketHandle fd;
    {
        std::lock_guard<std::mutex> lock(impl_->io);
        if (impl_->state.load() != LinkState::Connected) return false;
        fd = impl_->fd;
    }
    return sockops::WaitReadable(fd, wake, timeoutMs);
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
