#pragma once
// Finds a running client's window on the caller's desktop and asks it to close
// (desktop/WindowCloser.h): FindWindowW by title, then WM_CLOSE, as its close box would.
#include <string>

#include "app/UpdaterView.h"
#include "desktop/WindowCloser.h"

namespace ns {

class TWin32WindowCloser : public TClientWindowCloser {
public:
    bool AskWindowToClose(const std::string& title) override { return ns::AskWindowToClose(title); }
};

}  // namespace ns
