#include "desktop/WindowCloser.h"

#include "system/WideText.h"

namespace ns {

bool AskWindowToClose(const std::string& title, const std::string& /*display*/) {
    const std::wstring wide = Widen(title);
    if (wide.empty()) return false;
    // FindWindowW compares titles without regard to case, and finds top-level windows only.
    const HWND window = ::FindWindowW(nullptr, wide.c_str());
    return window != nullptr && ::PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace ns
