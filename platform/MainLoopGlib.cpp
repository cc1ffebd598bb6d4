#include <glib.h>

#include <functional>
#include <vector>

#include "platform/DispatchErrors.h"
#include "platform/MainLoopSystem.h"

namespace ns::loop {

namespace {

GMainContext* Context() {
    return g_main_context_default();
}

gboolean RunPosted(gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        StashDispatchError(std::current_exception());
    }
    return G_SOURCE_REMOVE;
}

void DeletePosted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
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
}

void Post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunPosted, new std::function<void()>(std::move(fn)),
                          DeletePosted);
    g_source_attach(source, Context());
    g_source_unref(source);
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
