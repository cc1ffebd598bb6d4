#pragma once
// Finds a running client's window on the X display and asks it to close, the way a
// window manager does (a WM_DELETE_WINDOW client message). Without a display nothing
// is found.
#include <string>

#include "app/UpdaterView.h"

namespace ns {

class TX11WindowCloser : public TClientWindowCloser {
public:
    // An empty name means the display that DISPLAY names.
    explicit TX11WindowCloser(std::string displayName = {})
        : displayName_(std::move(displayName)) {}

    bool AskWindowToClose(const std::string& title) override;

private:
    std::string displayName_;
};

}  // namespace ns
