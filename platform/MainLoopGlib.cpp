#include <glib.h>

#include <deque>
#include <functional>
#include <vector>

#include "platform/DispatchErrors.h"
#include "platform/MainLoopSystem.h"
#include "system/Mutex.h"

namespace ns::loop {

namespace {

GMainContext* Context() {
    return g_main_context_default();
}

// Calls posted from any thread wait here, in order, for the main thread's source. They are
// not handed over as GLib sources of their own: GLib's locks are bare futexes that
// ThreadSanitizer cannot see, so every source made on one thread and freed on another
// looked like a race. Only this queue and the context's wake-up cross threads.
// Never freed, as GLib's sources were not: calls still queued at exit are not run, and
// their captures are not destroyed after what they point to.
struct TPostedQueue {
    Mutex mutex;
    std::deque<std::function<void()>> calls NS_GUARDED_BY(mutex);
};

TPostedQueue& Posted() {
    static auto* queue = new TPostedQueue;
    return *queue;
}

bool HavePosted() {
    TPostedQueue& posted = Posted();
    MutexLock lock(posted.mutex);
    return !posted.calls.empty();
}

gboolean PostedPrepare(GSource*, gint* timeout) {
    *timeout = -1;
    return HavePosted();
}

gboolean PostedCheck(GSource*) {
    return HavePosted();
}

// Runs the posted calls one at a time: one that runs a nested loop lets the next ones run
// there (the source may recurse), still in order.
gboolean PostedDispatch(GSource*, GSourceFunc, gpointer) {
    TPostedQueue& posted = Posted();
    for (;;) {
        std::function<void()> fn;
        {
            MutexLock lock(posted.mutex);
            if (posted.calls.empty()) break;
            fn = std::move(posted.calls.front());
            posted.calls.pop_front();
        }
        try {
            fn();
        } catch (...) {
            StashDispatchError(std::current_exception());
        }
    }
    return G_SOURCE_CONTINUE;
}

void AttachPostedSource() {
    static GSourceFuncs funcs = [] {
        GSourceFuncs f{};
        f.prepare = PostedPrepare;
        f.check = PostedCheck;
        f.dispatch = PostedDispatch;
        return f;
    }();
    GSource* source = g_source_new(&funcs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, Context());
    g_source_unref(source);  // the context keeps it
}

// One GLib iteration that blocks at most maxMs for something to dispatch and dispatches
// what became ready. The context's wakeup ends the poll early.
void IterateBounded(int maxMs) {
    GMainContext* ctx = Context();
    if (!g_main_context_acquire(ctx)) return;
    gint maxPriority = 0;
    gboolean ready = g_main_context_prepare(ctx, &maxPriority);
    thread_local std::vector<GPollFD> fds(16);
    gint timeout = 0;
    gint n = 0;
    while ((n = g_main_context_query(ctx, maxPriority, &timeout, fds.data(),
                                     static_cast<gint>(fds.size()))) >
           static_cast<gint>(fds.size()))
        fds.resize(static_cast<size_t>(n));
    if (ready) timeout = 0;
    if (timeout < 0 || timeout > maxMs) timeout = maxMs;
    GPollFunc poll = g_main_context_get_poll_func(ctx);
    poll(fds.data(), static_cast<guint>(n), timeout);
    if (g_main_context_check(ctx, maxPriority, fds.data(), n)) g_main_context_dispatch(ctx);
    g_main_context_release(ctx);
}

}  // namespace

void AdoptMainThread() {
    // The main thread keeps the default context for good, so other threads never dispatch
    // it behind its back.
    g_main_context_acquire(Context());
    static const bool attached = (AttachPostedSource(), true);
    (void)attached;
}

void Post(std::function<void()> fn) {
    TPostedQueue& posted = Posted();
    {
        MutexLock lock(posted.mutex);
        posted.calls.push_back(std::move(fn));
    }
    g_main_context_wakeup(Context());
}

bool DispatchPending() {
    return g_main_context_iteration(Context(), FALSE);
}

void WaitAndDispatch(int maxMs) {
    if (maxMs < 0)
        g_main_context_iteration(Context(), TRUE);
    else
        IterateBounded(maxMs);
}

void Wake() {
    g_main_context_wakeup(Context());
}

}  // namespace ns::loop
