#pragma once

namespace ns {

// Dispatches what is pending on the main context until it is idle, so that changes to
// the window are painted before a long step starts.
void ProcessPendingMessages();

}  // namespace ns
