#pragma once
// How the socket watch (SocketWatchWindows.cpp) joins the main loop on Windows.
#include <windows.h>

namespace ns::loop {

// The loop waits on event together with its messages and calls serve on every turn, before
// it sleeps too: serve dispatches what is ready without blocking and returns true when
// anything was, so that the loop looks again before it waits. Set once, before use.
void SetSocketSource(HANDLE event, bool (*serve)());

}  // namespace ns::loop
