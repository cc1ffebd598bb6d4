#pragma once
// The server's log: one time-stamped line per call on stderr (or a test's sink).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ns {

class TServerLog {
public:
    using TSink = std::function<void(const std::string& line)>;

    // Lines go to stderr until a sink is set.
    TServerLog() = default;
    explicit TServerLog(TSink sink) : sink_(std::move(sink)) {}

    void Line(std::string_view text);
    // Drops every line (tests that do not look at the log).
    void SetQuiet(bool quiet) { quiet_ = quiet; }

private:
    std::mutex mutex_;  // one line at a time to the sink; a leaf
    TSink sink_;
    bool quiet_ = false;
};

// Peer-supplied text made safe for a log line or an error text: control and non-ASCII
// bytes become '?', and the text is cut at maxLength with "...".
std::string Printable(std::string_view text, size_t maxLength = 80);

}  // namespace ns
