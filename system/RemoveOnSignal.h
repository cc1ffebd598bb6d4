#pragma once
// Removes a half-written file when the process is ended by SIGINT, SIGTERM or SIGHUP, which
// would otherwise skip every destructor. One file at a time, with an optional companion (a
// file that describes it); the process then ends as the signal would have ended it. A signal
// the process was started ignoring stays ignored. On Windows the console's events (Ctrl+C,
// Ctrl+Break, closing the console, logoff, shutdown) take the signals' place
// (RemoveOnSignalWindows.cpp); a program without a console gets none.
#include <string>

namespace ns {

class TRemoveOnSignal {
public:
    // Arms removal of path and, when not empty, companion (installing the handlers on first
    // use), in place of any earlier arming. A path too long for the handler's fixed buffers
    // is not armed, and the earlier arming is gone all the same.
    explicit TRemoveOnSignal(const std::string& path, const std::string& companion = {});
    // Disarms; the file itself is left alone.
    ~TRemoveOnSignal();
    TRemoveOnSignal(const TRemoveOnSignal&) = delete;
    TRemoveOnSignal& operator=(const TRemoveOnSignal&) = delete;

    void Disarm();
};

}  // namespace ns
