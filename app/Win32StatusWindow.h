#pragma once
// The status window on Windows: a fixed dialog-style window whose client area is one
// centred label. While it exists it also serves the engine's error dialog and busy cursor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/UpdaterView.h"
#include "platform/UiHooks.h"

struct HWND__;
struct HFONT__;

namespace ns {

class TWin32StatusWindow : public TUpdaterView {
public:
    // onClose runs on the window's thread when the user closes the window.
    explicit TWin32StatusWindow(std::function<void()> onClose);
    ~TWin32StatusWindow() override;
    TWin32StatusWindow(const TWin32StatusWindow&) = delete;
    TWin32StatusWindow& operator=(const TWin32StatusWindow&) = delete;

    void Show();

    void SetCaption(const std::string& caption) override;
    void SetStatusText(const std::string& text) override;
    void ProcessMessages() override;
    void ShowErrorBox(const std::string& caption, const std::string& text) override;
    bool StaysOpenAfterError() const override { return true; }

    HWND__* Handle() const { return window_; }
    // The face the label is drawn with (UTF-8).
    const std::string& FontFace() const { return fontFace_; }

private:
    friend struct TWin32StatusWindowProc;
    intptr_t HandleMessage(unsigned message, uintptr_t wParam, intptr_t lParam);
    void Paint();
    void SetCursor(TCursor cursor);
    void ApplyCursor();

    std::function<void()> onClose_;
    HWND__* window_ = nullptr;
    HFONT__* font_ = nullptr;
    std::string fontFace_;
    std::wstring text_;
    std::atomic<int> cursor_{crDefault};
    TErrorMessageHook previousErrorHook_;
    TCursorHook previousCursorHook_;
};

}  // namespace ns
