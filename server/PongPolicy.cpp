/*
 * Refuses an answer while pongs are switched off or the session's silence still lasts, and
 * otherwise allows one after the configured delay.
 */
#include "server/PongPolicy.h"

namespace ns {

TPongAnswer DecidePong(const TServerConfig& config, const TServerSession& session,
                       std::chrono::steady_clock::time_point now) {
    TPongAnswer answer;
    if (config.NoPong || now < session.PongsSilencedUntil) {
        answer.Answer = false;
        return answer;
    }
    answer.DelayMs = config.PongDelayMs;
    return answer;
}

}  // namespace ns
