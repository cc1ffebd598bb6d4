#pragma once
// The status window on a display: a fixed dialog-style window with one centred label.
// While it exists it also serves the engine's error dialog and busy cursor.
#include <functional>
#include <string>

#include "app/UpdaterView.h"
#include "platform/UiHooks.h"

typedef struct _GtkWidget GtkWidget;

namespace ns {

inline constexpr int kStatusWindowWidth = 346;
inline constexpr int kStatusWindowHeight = 63;

class TGtkStatusWindow : public TUpdaterView {
public:
    // gtk_init_check must have succeeded. onClose runs when the user closes the window.
    explicit TGtkStatusWindow(std::function<void()> onClose);
    ~TGtkStatusWindow() override;
    TGtkStatusWindow(const TGtkStatusWindow&) = delete;
    TGtkStatusWindow& operator=(const TGtkStatusWindow&) = delete;

    void Show();

    void SetCaption(const std::string& caption) override;
    void SetStatusText(const std::string& text) override;
    void ProcessMessages() override;
    void ShowErrorBox(const std::string& caption, const std::string& text) override;
    bool StaysOpenAfterError() const override { return true; }

private:
    void SetCursor(TCursor cursor);
    void Close();
    void PaintNow();

    std::function<void()> onClose_;
    GtkWidget* window_ = nullptr;
    GtkWidget* label_ = nullptr;
    bool mapped_ = false;  // the display server has mapped the window
    TErrorMessageHook previousErrorHook_;
    TCursorHook previousCursorHook_;
};

}  // namespace ns
