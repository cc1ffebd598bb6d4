#include "platform/SocketWatch.h"

#include <winsock2.h>  // before windows.h, which MainLoopWindows.h includes

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/DispatchErrors.h"
#include "platform/MainLoopWindows.h"
#include "platform/Winsock.h"
#include "system/Mutex.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

// Every watched socket is selected onto one event that the main loop waits on with its
// messages. The event only says "look": Winsock signals FD_READ once per recv, so data left
// unread would never wake the loop again. Each turn therefore asks WSAPoll (no wait) which
// watched sockets are ready, and the loop looks again before it sleeps while any were: that
// gives the level-triggered reports the epoll watch gives elsewhere.
//
// A dispatch serves the ready sockets as one batch; a loop nested in a handler goes on with
// the same batch and polls afresh once it is used up. A report may have gone stale by its
// turn (a handler before it read that socket); the handlers take that in their stride.
class TWinsockWatch {
public:
    TWinsockWatch() {
        StartWinsock();
        event_ = ::WSACreateEvent();
        if (event_ == WSA_INVALID_EVENT)
            throw Exception("Socket watch: WSACreateEvent failed (" +
                            std::to_string(::WSAGetLastError()) + ")");
        loop::SetSocketSource(event_, &TWinsockWatch::Serve);
    }

    TSocketWatchId Add(TSocketHandle socket, unsigned conditions, TSocketWatchHandler handler) {
        MutexLock lock(mutex_);
        const TSocketWatchId id = ++lastId_;
        if (::WSAEventSelect(socket, event_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0)
            throw Exception("Socket watch: WSAEventSelect failed (" +
                            std::to_string(::WSAGetLastError()) + ")");
        watches_.emplace(id, TWatch{socket, conditions,
                                    std::make_shared<TSocketWatchHandler>(std::move(handler))});
        // A loop asleep since before this watch looks at it now.
        ::WSASetEvent(event_);
        return id;
    }

    void Remove(TSocketWatchId id) {
        MutexLock lock(mutex_);
        auto it = watches_.find(id);
        if (it == watches_.end()) return;
        ::WSAEventSelect(it->second.socket, nullptr, 0);
        watches_.erase(it);
    }

private:
    struct TWatch {
        TSocketHandle socket;
        unsigned conditions;
        // Shared, so a dispatch can run the handler while the watch is removed.
        std::shared_ptr<TSocketWatchHandler> handler;
    };
    struct TReady {
        TSocketWatchId id;
        unsigned conditions;
    };

    static bool Serve();

    // Runs on the thread that dispatches the main loop (nested calls included), as do the
    // batch fields. True when anything was ready.
    bool DispatchBatch() {
        if (batchNext_ >= batch_.size()) {
            batch_.clear();
            batchNext_ = 0;
            Poll();
        }
        const bool any = batchNext_ < batch_.size();
        // A handler's error ends the dispatch, to be rethrown by the pump before the rest of
        // the batch is served.
        while (batchNext_ < batch_.size())
            if (!DispatchOne(batch_[batchNext_++])) break;
        return any;
    }

    void Poll() {
        std::vector<WSAPOLLFD> fds;
        std::vector<std::pair<TSocketWatchId, unsigned>> asked;
        // Reset before the poll: whatever becomes ready after it signals the event anew.
        ::WSAResetEvent(event_);
        {
            MutexLock lock(mutex_);
            for (const auto& [id, watch] : watches_) {
                WSAPOLLFD fd{};
                fd.fd = watch.socket;
                fd.events = static_cast<SHORT>(((watch.conditions & wcRead) ? POLLRDNORM : 0) |
                                               ((watch.conditions & wcWrite) ? POLLWRNORM : 0));
                fds.push_back(fd);
                asked.emplace_back(id, watch.conditions);
            }
        }
        if (fds.empty()) return;
        if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), 0) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            const unsigned c = Conditions(fds[i].revents, asked[i].second);
            if (c != 0) batch_.push_back({asked[i].first, c});
        }
    }

    // A socket whose peer has gone is readable (a read returns the end), as epoll says too.
    // WSAPoll's POLLHUP comes with the peer's close alone; while the socket can still write,
    // that is a half-close, which epoll reports as readable only (a connect the peer closes
    // at once has still succeeded).
    static unsigned Conditions(SHORT revents, unsigned asked) {
        unsigned c = 0;
        if (revents & POLLRDNORM) c |= wcRead;
        if (revents & POLLWRNORM) c |= wcWrite;
        if (revents & POLLHUP) c |= (asked & wcRead) | ((revents & POLLWRNORM) ? 0u : wcHangUp);
        if (revents & (POLLERR | POLLNVAL)) c |= wcError;
        return c & (asked | wcHangUp | wcError);
    }

    // False when the handler threw.
    bool DispatchOne(const TReady& ready) {
        std::shared_ptr<TSocketWatchHandler> handler;
        {
            MutexLock lock(mutex_);
            auto it = watches_.find(ready.id);
            if (it == watches_.end()) return true;
            handler = it->second.handler;
        }
        bool keep = true;
        bool threw = false;
        try {
            keep = (*handler)(ready.id, ready.conditions);
        } catch (...) {
            StashDispatchError(std::current_exception());
            threw = true;
        }
        if (!keep) Remove(ready.id);
        return !threw;
    }

    WSAEVENT event_ = WSA_INVALID_EVENT;
    std::vector<TReady> batch_;
    size_t batchNext_ = 0;
    // Guards the watches and the ids; a leaf, never held while a handler runs.
    Mutex mutex_;
    TSocketWatchId lastId_ NS_GUARDED_BY(mutex_) = 0;
    std::unordered_map<TSocketWatchId, TWatch> watches_ NS_GUARDED_BY(mutex_);
};

// Made on first use and kept for the life of the process, as the main loop is.
TWinsockWatch& Watch() {
    static TWinsockWatch* watch = new TWinsockWatch();
    return *watch;
}

bool TWinsockWatch::Serve() {
    return Watch().DispatchBatch();
}

}  // namespace

TSocketWatchId AddSocketWatch(TSocketHandle socket, unsigned conditions,
                              TSocketWatchHandler handler) {
    return Watch().Add(socket, conditions, std::move(handler));
}

void RemoveSocketWatch(TSocketWatchId id) {
    if (id != 0) Watch().Remove(id);
}

}  // namespace ns
