#include "app/ConsoleView.h"

#include <cstdio>
#include <ostream>

#include "app/PendingMessages.h"

namespace ns {

namespace {

constexpr auto kProgressEvery = std::chrono::seconds(1);

}  // namespace

void TConsoleView::SetStatusText(const std::string& text) {
    out_ << text << std::endl;
}

void TConsoleView::ProcessMessages() {
    ProcessPendingMessages();
}

void TConsoleView::ShowErrorBox(const std::string&, const std::string& text) {
    err_ << text << std::endl;
}

void TConsoleView::BeginDownload() {
    begun_ = shown_ = now_();
    last_ = {};
}

double TConsoleView::SecondsSinceBegin() const {
    return std::chrono::duration<double>(now_() - begun_).count();
}

void TConsoleView::ShowDownloadProgress(const TDownloadProgress& progress) {
    last_ = progress;
    const auto now = now_();
    if (now - shown_ < kProgressEvery) return;
    shown_ = now;
    const double seconds = SecondsSinceBegin();
    char line[160];
    std::snprintf(line, sizeof line, "received %lld of %lld bytes, %.1f MB/s",
                  static_cast<long long>(progress.Kept + progress.Received),
                  static_cast<long long>(progress.Total),
                  seconds > 0 ? static_cast<double>(progress.Received) / seconds / 1e6 : 0.0);
    out_ << line << std::endl;
}

void TConsoleView::EndDownload() {
    char line[160];
    std::snprintf(line, sizeof line, "received %lld bytes in %.3f s",
                  static_cast<long long>(last_.Received), SecondsSinceBegin());
    out_ << line << std::endl;
}

}  // namespace ns
