#include "platform/SocketWatch.h"

#include <glib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/DispatchErrors.h"
#include "system/Mutex.h"
#include "system/NsErrors.h"

namespace ns {

namespace {

// An epoll set, level-triggered, whose descriptor the main context polls. A dispatch takes
// the ready sockets in batches and serves the whole batch, so a burst of replies costs one
// turn of the main loop rather than one each. A handler may run the loop again from inside
// (a request waiting for its reply): the nested dispatch goes on with the same batch and
// takes a fresh one when it is used up, so ready sockets still take their turns. A report
// in a batch may have gone stale by its turn (a handler before it read that socket); the
// handlers take that in their stride (a read that would block reads nothing).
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
        MutexLock lock(mutex_);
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
        MutexLock lock(mutex_);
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
        static_cast<TEpollWatch*>(data)->DispatchBatch();
        return G_SOURCE_CONTINUE;
    }

    // Runs on the thread that owns the main context (nested calls included), as do the
    // batch fields.
    void DispatchBatch() {
        if (batchNext_ >= batchSize_) {
            int n;
            do {
                n = ::epoll_wait(epoll_, batch_, kBatchSize, 0);
            } while (n < 0 && errno == EINTR);
            batchSize_ = n > 0 ? n : 0;
            batchNext_ = 0;
        }
        // A handler's error ends the dispatch, to be rethrown by the pump before the rest of
        // the batch is served.
        while (batchNext_ < batchSize_)
            if (!DispatchOne(batch_[batchNext_++])) break;
    }

    // False when the handler threw.
    bool DispatchOne(const epoll_event& ev) {
        const TSocketWatchId id = ev.data.u64;
        std::shared_ptr<TSocketWatchHandler> handler;
        {
            MutexLock lock(mutex_);
            auto it = watches_.find(id);
            if (it == watches_.end()) return true;
            handler = it->second.handler;
        }
        bool keep = true;
        bool threw = false;
        try {
            keep = (*handler)(id, Conditions(ev.events));
        } catch (...) {
            StashDispatchError(std::current_exception());
            threw = true;
        }
        if (!keep) Remove(id);
        return !threw;
    }

    static constexpr int kBatchSize = 64;

    int epoll_ = -1;
    GSource* source_ = nullptr;
    epoll_event batch_[kBatchSize] = {};
    int batchSize_ = 0;
    int batchNext_ = 0;
    // Guards the watches and the ids; a leaf, never held while a handler runs.
    Mutex mutex_;
    TSocketWatchId lastId_ NS_GUARDED_BY(mutex_) = 0;
    std::unordered_map<TSocketWatchId, TWatch> watches_ NS_GUARDED_BY(mutex_);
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
