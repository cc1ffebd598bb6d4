/*
 * Turns log calls into single lines, either JSON objects or plain text, and appends them to a
 * file, to stderr or to a sink. Event and Access both end in Write, which filters by level, has
 * Format build the line and then emits it under mutex_. OpenFile and Reopen swap the file under
 * that same mutex, so a line goes whole to either the old file or the new one.
 */
#include "server/ServerLog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace ns {

namespace {

std::string TimeStamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // The remainder keeps just the part below a second: 1500 ms since the epoch gives 500, printed
    // as ".500" after the seconds taken from the same now.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    return text;
}

const char* LevelName(TLogLevel level) {
    switch (level) {
        case TLogLevel::Debug:
            return "debug";
        case TLogLevel::Info:
            return "info";
        case TLogLevel::Warning:
            return "warning";
        case TLogLevel::Error:
            return "error";
    }
    return "info";
}

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            // Log text is printable ASCII already; anything else is shown, not interpreted.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace

TServerLog::~TServerLog() {
    if (file_) std::fclose(file_);
}

// Matches the exact lower-case names from LevelName, so "warning" is found but "Warning" is not;
// on false, level keeps its earlier value.
bool TServerLog::ParseLevel(std::string_view text, TLogLevel& level) {
    for (const TLogLevel candidate :
         {TLogLevel::Debug, TLogLevel::Info, TLogLevel::Warning, TLogLevel::Error}) {
        if (text == LevelName(candidate)) {
            level = candidate;
            return true;
        }
    }
    return false;
}

std::string TServerLog::Format(TLogLevel level, std::string_view text,
                               const std::vector<TLogField>& fields) const {
    std::string line;
    if (json_) {
        line = "{\"time\":\"" + TimeStamp() + "\",\"level\":\"" + LevelName(level) + "\",\"msg\":";
        AppendJsonString(line, text);
        for (const TLogField& field : fields) {
            line += ',';
            AppendJsonString(line, field.Name);
            line += ':';
            // A number goes out without quotes, so its Text must already be a valid JSON number.
            if (field.IsNumber)
                line += field.Text;
            else
                AppendJsonString(line, field.Text);
        }
        line += '}';
        return line;
    }
    // Info lines keep the plain "TIME text" form scripts already read.
    line = TimeStamp();
    line += ' ';
    if (level != TLogLevel::Info) {
        line += LevelName(level);
        line += ": ";
    }
    line += text;
    for (const TLogField& field : fields) {
        line += ' ';
        line += field.Name;
        line += '=';
        line += field.Text;
    }
    return line;
}

void TServerLog::Write(TLogLevel level, std::string_view text,
                       const std::vector<TLogField>& fields) {
    if (quiet_ || level < level_) return;
    // Formatting happens before the lock is taken, so threads wait for each other just during
    // output.
    std::string line = Format(level, text, fields);
    MutexLock guard(mutex_);
    // A sink replaces the file and stderr, gets the line without its newline, and runs while
    // mutex_ is held.
    if (sink_) {
        sink_(line);
        return;
    }
    line += '\n';
    std::FILE* out = file_ ? file_ : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void TServerLog::Event(TLogLevel level, std::string_view text, std::string_view msg,
                       const std::vector<TLogField>& fields) {
    // The plain form writes text alone and drops the fields; JSON uses msg and the fields instead.
    if (json_)
        Write(level, msg, fields);
    else
        Write(level, text);
}

void TServerLog::Access(std::string_view user, std::string_view remote, std::string_view file,
                        int64_t bytes, int64_t durationMs, std::string_view result) {
    Write(TLogLevel::Info, "access",
          {{"user", LoggedUser(user)},
           {"remote", std::string(remote)},
           {"file", Printable(file, 255)},
           {"bytes", bytes},
           {"ms", durationMs},
           {"result", std::string(result)}});
}

void TServerLog::OpenFile(const std::string& path) {
    // Append mode keeps what an existing log holds. Opening comes before the lock and the close,
    // so a failure throws with the earlier file still in use.
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file)
        throw std::runtime_error("cannot open log file \"" + path + "\": " + std::strerror(errno));
    MutexLock guard(mutex_);
    if (file_) std::fclose(file_);
    file_ = file;
    path_ = path;
}

bool TServerLog::Reopen() {
    // With no path the log has no file of its own to reopen, which counts as success.
    if (path_.empty()) return true;
    // Opening by name again creates a new file if the old one was renamed; if it fails, logging
    // goes on in the old one.
    std::FILE* file = std::fopen(path_.c_str(), "ae");
    if (!file) return false;
    MutexLock guard(mutex_);
    std::fclose(file_);
    file_ = file;
    return true;
}

std::string LoggedUser(std::string_view user) {
    return user.empty() ? std::string("-") : Printable(user, 40);
}

std::string Printable(std::string_view text, size_t maxLength) {
    std::string out;
    const size_t n = text.size() > maxLength ? maxLength : text.size();
    out.reserve(n + 3);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    // The mark comes on top of maxLength: 300 bytes cut at 255 give 258 characters.
    if (text.size() > maxLength) out += "...";
    return out;
}

}  // namespace ns
