#pragma once
// Watches the client sockets for the main loop (platform/MainLoop.h) through one source, so
// that a wake-up of the loop costs by the sockets that are ready, not by all that are open.
//
// - A watch reports its conditions for as long as they hold (level-triggered): data left
//   unread is reported again, and nothing is lost between two dispatches.
// - Handlers run on the thread that dispatches the main context, one ready socket per
//   dispatch. The source stays dispatchable from a loop nested inside a handler, so a handler
//   that pumps the loop while it waits still gets the events of every socket, its own included.
// - Watches are added and removed from any thread. Once RemoveSocketWatch has returned on the
//   dispatching thread (a handler removing its own watch or another's), that watch reports
//   nothing more, even if its socket was ready in the same wake-up. From another thread, a
//   handler that was already fetched may still run once: owners check their own state.
#include <cstdint>
#include <functional>

namespace ns {

// The descriptor type of the platform's sockets (Winsock's SOCKET on Windows).
#ifdef _WIN32
using TSocketHandle = uintptr_t;
#else
using TSocketHandle = int;
#endif

enum TWatchCondition : unsigned {
    wcRead = 1,
    wcWrite = 2,
    wcHangUp = 4,  // always reported, whether asked for or not
    wcError = 8,   // likewise
};

// Identifies one watch; never reused within a process, 0 is none.
using TSocketWatchId = uint64_t;

// Receives its watch and the conditions that hold (it may run before AddSocketWatch has
// returned the id to another thread); returns false to end the watch.
using TSocketWatchHandler = std::function<bool(TSocketWatchId id, unsigned conditions)>;

// Watches socket for conditions (a set of TWatchCondition). A socket is watched at most once
// at a time; to change the conditions, remove the watch and add another.
TSocketWatchId AddSocketWatch(TSocketHandle socket, unsigned conditions,
                              TSocketWatchHandler handler);
// Ends a watch; an unknown or already ended id is ignored. Call it before closing the socket.
void RemoveSocketWatch(TSocketWatchId id);

}  // namespace ns
