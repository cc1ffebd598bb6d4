#include "server/ServerLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace ns {

namespace {

std::string TimeStamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    return text;
}

}  // namespace

void TServerLog::Line(std::string_view text) {
    if (quiet_) return;
    std::string line = TimeStamp();
    line += ' ';
    line += text;
    std::lock_guard<std::mutex> guard(mutex_);
    if (sink_) {
        sink_(line);
    } else {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

std::string Printable(std::string_view text, size_t maxLength) {
    std::string out;
    const size_t n = text.size() > maxLength ? maxLength : text.size();
    out.reserve(n + 3);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    if (text.size() > maxLength) out += "...";
    return out;
}

}  // namespace ns
