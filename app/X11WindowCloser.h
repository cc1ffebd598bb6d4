#pragma once
// Finds a running client's window on the X display and asks it to close, the way a
// window manager does (a WM_DELETE_WINDOW client message). Without a display nothing
// is found.
#include "app/UpdaterView.h"

namespace ns {

class TX11WindowCloser : public TClientWindowCloser {
public:
    bool AskWindowToClose(const std::string& title) override;
};

}  // namespace ns
