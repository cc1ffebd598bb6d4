#pragma once
// Removes a half-written file when the process is ended by SIGINT, SIGTERM or SIGHUP, which
// would otherwise skip every destructor. One file at a time; the process then ends as the
// signal would have ended it. A signal the process was started ignoring stays ignored.
#include <string>

namespace ns {

class TRemoveOnSignal {
public:
    // Arms removal of path (installing the handlers on first use). A path too long for the
    // handler's fixed buffer is not armed.
    explicit TRemoveOnSignal(const std::string& path);
    // Disarms; the file itself is left alone.
    ~TRemoveOnSignal();
    TRemoveOnSignal(const TRemoveOnSignal&) = delete;
    TRemoveOnSignal& operator=(const TRemoveOnSignal&) = delete;

    void Disarm();
};

}  // namespace ns
