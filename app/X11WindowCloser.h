#pragma once
// Finds a running client's window and asks it to close (desktop/WindowCloser.h): on X11 the
// way a window manager does, with a WM_DELETE_WINDOW client message. Without a display
// nothing is found.
#include <string>

#include "app/UpdaterView.h"
#include "desktop/WindowCloser.h"

namespace ns {

class TX11WindowCloser : public TClientWindowCloser {
public:
    // An empty name means the display that DISPLAY names.
    explicit TX11WindowCloser(std::string displayName = {})
        : displayName_(std::move(displayName)) {}

    bool AskWindowToClose(const std::string& title) override {
        return ns::AskWindowToClose(title, displayName_);
    }

private:
    std::string displayName_;
};

}  // namespace ns
