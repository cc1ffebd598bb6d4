#include "platform/SocketWatch.h"

#include <glib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "encoding/NsErrors.h"
#include "platform/DispatchErrors.h"

namespace ns {

namespace {

// An epoll set, level-triggered, whose descriptor the main context polls. Each dispatch
// takes one ready socket from the set: the kernel checks that socket's readiness afresh as
// it hands it out and queues it again behind the others while it stays ready, so a
// dispatch never acts on a stale report and ready sockets take their turns.
class TEpollWatch {
public:
    TEpollWatch() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            throw Exception(std::string("Socket watch: epoll_create1: ") + std::strerror(errno));
        static GSourceFuncs funcs = {nullptr, nullptr, &TEpollWatch::Dispatch,
                                     nullptr, nullptr, nullptr};
        source_ = g_source_new(&funcs, sizeof(GSource));
        g_source_set_name(source_, "client sockets");
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        // A handler that waits for a reply pumps the loop; the reply comes through here.
        g_source_set_can_recurse(source_, TRUE);
        g_source_set_callback(source_, nullptr, this, nullptr);
        // Without a check function the source is ready whenever its descriptor polls so.
        g_source_add_unix_fd(source_, epoll_, G_IO_IN);
        g_source_attach(source_, g_main_context_default());
    }

    TSocketWatchId Add(TSocketHandle socket, unsigned conditions, TSocketWatchHandler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        const TSocketWatchId id = ++lastId_;
        epoll_event ev{};
        ev.events =
            ((conditions & wcRead) ? EPOLLIN : 0u) | ((conditions & wcWrite) ? EPOLLOUT : 0u);
        ev.data.u64 = id;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &ev) != 0)
            throw Exception(std::string("Socket watch: ") + std::strerror(errno));
        watches_.emplace(id,
                         TWatch{socket, std::make_shared<TSocketWatchHandler>(std::move(handler))});
        return id;
    }

    void Remove(TSocketWatchId id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = watches_.find(id);
        if (it == watches_.end()) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.socket, nullptr);
        watches_.erase(it);
    }

private:
    struct TWatch {
        TSocketHandle socket;
        // Shared, so a dispatch can run the handler while the watch is removed.
        std::shared_ptr<TSocketWatchHandler> handler;
    };

    static unsigned Conditions(uint32_t events) {
        return ((events & EPOLLIN) ? wcRead : 0u) | ((events & EPOLLOUT) ? wcWrite : 0u) |
               ((events & EPOLLHUP) ? wcHangUp : 0u) | ((events & EPOLLERR) ? wcError : 0u);
    }

    static gboolean Dispatch(GSource*, GSourceFunc, gpointer data) {
        static_cast<TEpollWatch*>(data)->DispatchOne();
        return G_SOURCE_CONTINUE;
    }

    void DispatchOne() {
        epoll_event ev{};
        int n;
        do {
            n = ::epoll_wait(epoll_, &ev, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return;
        const TSocketWatchId id = ev.data.u64;
        std::shared_ptr<TSocketWatchHandler> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = watches_.find(id);
            if (it == watches_.end()) return;
            handler = it->second.handler;
        }
        bool keep = true;
        try {
            keep = (*handler)(id, Conditions(ev.events));
        } catch (...) {
            StashDispatchError(std::current_exception());
        }
        if (!keep) Remove(id);
    }

    int epoll_ = -1;
    GSource* source_ = nullptr;
    // Guards the watches and the ids; a leaf, never held while a handler runs.
    std::mutex mutex_;
    TSocketWatchId lastId_ = 0;
    std::unordered_map<TSocketWatchId, TWatch> watches_;
};

// Made on first use and kept for the life of the process, as the default main context is.
TEpollWatch& Watch() {
    static TEpollWatch* watch = new TEpollWatch();
    return *watch;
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
