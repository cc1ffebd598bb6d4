#pragma once
// The updater without a display: status texts go to stdout, one per line, and an error
// goes to stderr as the error box would show it. A download prints its progress at most
// once a second (bytes received of the total, rate) and a last line with its bytes and
// time.
#include <chrono>
#include <functional>
#include <iosfwd>

#include "app/UpdaterView.h"

namespace ns {

class TConsoleView : public TUpdaterView {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // now is the clock the progress lines are timed by.
    TConsoleView(
        std::ostream& out, std::ostream& err,
        TClock now = [] { return std::chrono::steady_clock::now(); })
        : out_(out), err_(err), now_(std::move(now)) {}

    void SetCaption(const std::string&) override {}
    void SetStatusText(const std::string& text) override;
    void ProcessMessages() override;
    void ShowErrorBox(const std::string& caption, const std::string& text) override;
    bool StaysOpenAfterError() const override { return false; }
    void BeginDownload() override;
    void ShowDownloadProgress(const TDownloadProgress& progress) override;
    void EndDownload() override;

private:
    double SecondsSinceBegin() const;

    std::ostream& out_;
    std::ostream& err_;
    TClock now_;
    std::chrono::steady_clock::time_point begun_{};
    std::chrono::steady_clock::time_point shown_{};
    TDownloadProgress last_{};
};

}  // namespace ns
