#pragma once
// Whether and when the server answers a ping: --no-pong, a link muted for a while (see
// TestCommands.h), --pong-delay.
#include <chrono>
#include <cstdint>

#include "server/ServerConfig.h"
#include "server/ServerSession.h"

namespace ns {

struct TPongAnswer {
    bool Answer = true;
    int32_t DelayMs = 0;
};

// --no-pong, a link muted by the test command, then --pong-delay.
TPongAnswer DecidePong(const TServerConfig& config, const TServerSession& session,
                       std::chrono::steady_clock::time_point now);

}  // namespace ns
