#include "app/PendingMessages.h"

#include "platform/MainLoop.h"

namespace ns {

void ProcessPendingMessages() {
    // Bounded, so a source that keeps itself ready (an animation) cannot hold the flow.
    constexpr int kMaxDispatches = 1000;
    for (int i = 0; i < kMaxDispatches && PumpMessage(); ++i) {
    }
}

}  // namespace ns
