#pragma once
// How long a thread polls for a database answer before it sleeps on the socket: the whole
// while when answers have been coming within it, and none when they have not (a database
// server far away), so that polling is spent only where it saves a wake-up.
#include <algorithm>
#include <chrono>

namespace ns {

class TPollBudget {
public:
    using TDuration = std::chrono::microseconds;
    explicit TPollBudget(TDuration most) : most_(most) {}

    // An answer came this long after its statement was sent. One that waited for another's
    // row lock counts as twice the while at most, so that a few of them change nothing.
    void Answered(TDuration took) { typical_ = (typical_ * 7 + std::min(took, most_ * 2)) / 8; }
    TDuration PollFor() const { return typical_ <= most_ ? most_ : TDuration(0); }

private:
    const TDuration most_;
    TDuration typical_{0};  // a running mean that follows the last few answers
};

}  // namespace ns
