#include "app/PendingMessages.h"

#include <glib.h>

#include "platform/MainLoop.h"

namespace ns {

void ProcessPendingMessages() {
    // Bounded, so a source that keeps itself ready (an animation) cannot hold the flow.
    constexpr int kMaxDispatches = 1000;
    for (int i = 0; i < kMaxDispatches && g_main_context_pending(nullptr); ++i) PumpMessage();
}

}  // namespace ns
