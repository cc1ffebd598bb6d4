#pragma once
// The server's log: one time-stamped line per call on stderr, a log file or a test's sink;
// plain text or one JSON object a line.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/Mutex.h"

namespace ns {

enum class TLogLevel { Debug, Info, Warning, Error };

// A named value on a log line; numbers and flags stay numbers and Booleans in JSON.
struct TLogField {
    TLogField(std::string name, std::string text) : Name(std::move(name)), Text(std::move(text)) {}
    TLogField(std::string name, int64_t number)
        : Name(std::move(name)), Text(std::to_string(number)), IsNumber(true) {}
    // Not a constructor: a string literal would take it over std::string.
    static TLogField Flag(std::string name, bool value) {
        TLogField field(std::move(name), std::string(value ? "true" : "false"));
        field.IsNumber = true;  // written bare, as JSON's true and false are
        return field;
    }
    std::string Name;
    std::string Text;
    bool IsNumber = false;
};

class TServerLog {
public:
    using TSink = std::function<void(const std::string& line)>;

    // Lines go to stderr until a sink or a file is set.
    TServerLog() = default;
    explicit TServerLog(TSink sink) : sink_(std::move(sink)) {}
    ~TServerLog();

    void Line(std::string_view text) { Write(TLogLevel::Info, text); }
    void Warning(std::string_view text) { Write(TLogLevel::Warning, text); }
    void Write(TLogLevel level, std::string_view text, const std::vector<TLogField>& fields = {});
    // A line that reads as text for people, in the form it always had, and whose JSON form is
    // a short msg with every value as a field of its own.
    void Event(TLogLevel level, std::string_view text, std::string_view msg,
               const std::vector<TLogField>& fields);
    // One line per file a link read: who, from where, how much, how long, how it ended.
    void Access(std::string_view user, std::string_view remote, std::string_view file,
                int64_t bytes, int64_t durationMs, std::string_view result);

    // Drops every line (tests that do not look at the log).
    void SetQuiet(bool quiet) { quiet_ = quiet; }
    // Lines below level are dropped.
    void SetLevel(TLogLevel level) { level_ = level; }
    void SetJson(bool json) { json_ = json; }
    // Appends to path from now on; raises std::runtime_error when it cannot be opened.
    void OpenFile(const std::string& path);
    // Opens the file's name again (after logrotate moved it). On failure the old file is
    // kept and false returned.
    bool Reopen();

    static bool ParseLevel(std::string_view text, TLogLevel& level);

private:
    std::string Format(TLogLevel level, std::string_view text,
                       const std::vector<TLogField>& fields) const;

    Mutex mutex_;  // one line at a time to the sink; a leaf
    TSink sink_;
    std::FILE* file_ NS_GUARDED_BY(mutex_) = nullptr;
    std::string path_;
    bool quiet_ = false;
    TLogLevel level_ = TLogLevel::Info;
    bool json_ = false;
};

// Peer-supplied text made safe for a log line or an error text: control and non-ASCII
// bytes become '?', and the text is cut at maxLength with "...".
std::string Printable(std::string_view text, size_t maxLength = 80);
// A session's user as log lines name it: "-" for none (an anonymous login, or none yet).
std::string LoggedUser(std::string_view user);

}  // namespace ns
