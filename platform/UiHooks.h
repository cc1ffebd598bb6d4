#pragma once
// User-interface services that the engine calls but that belong to the application: the
// modal error message and the screen cursor. Both go through replaceable hooks so that a
// GUI can install its dialog and busy cursor while tests and headless runs stay quiet.
#include <functional>
#include <string>

namespace ns {

using TErrorMessageHook = std::function<void(const std::string& title, const std::string& text)>;

// Shows text in a modal error message titled "Error" and returns when it is closed.
// Default hook: writes the text to stderr.
void ShowErrorMessage(const std::string& text);
// Installs hook (an empty one restores the default); returns the previous hook.
TErrorMessageHook SetErrorMessageHook(TErrorMessageHook hook);

enum TCursor : int { crDefault = 0, crHourGlass = -11 };

using TCursorHook = std::function<void(TCursor cursor)>;

// Sets the screen cursor; the hook is called with the new value. Default hook: none (the
// value is only remembered).
void SetScreenCursor(TCursor cursor);
TCursor ScreenCursor();
// Installs hook (an empty one restores the default); returns the previous hook.
TCursorHook SetCursorHook(TCursorHook hook);

}  // namespace ns
