#pragma once
// The program's signals, all in one place: they are blocked before any thread starts and
// taken one at a time by sigwait on the main thread, so a handler may do anything.
#include <functional>
#include <map>
#include <vector>

namespace ns {

class TSignalLoop {
public:
    // Blocks the signals of handlers and of stop for the calling thread and the threads it
    // starts afterwards.
    TSignalLoop(std::map<int, std::function<void()>> handlers, std::initializer_list<int> stop);
    // Runs handlers until a stop signal comes; returns that signal.
    int Run();

private:
    std::map<int, std::function<void()>> handlers_;
    std::vector<int> stop_;
};

}  // namespace ns
