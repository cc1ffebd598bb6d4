#pragma once
// The updater without a display: status texts go to stdout, one per line, and an error
// goes to stderr as the error box would show it.
#include <iosfwd>

#include "app/UpdaterView.h"

namespace ns {

class TConsoleView : public TUpdaterView {
public:
    TConsoleView(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    void SetCaption(const std::string&) override {}
    void SetStatusText(const std::string& text) override;
    void ProcessMessages() override;
    void ShowErrorBox(const std::string& caption, const std::string& text) override;
    bool StaysOpenAfterError() const override { return false; }

private:
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace ns
