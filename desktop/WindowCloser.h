#pragma once
// Finds another program's top-level window by its title and asks it to close, as its close
// box would. Each system has its implementation (WindowCloserX11.cpp, WindowCloserWindows.cpp).
#include <string>

namespace ns {

// The first top-level window whose title equals title, ASCII case ignored, is asked to close;
// false when there is none. On X11 display names the display (empty: the one DISPLAY names;
// none reachable: nothing is found); a Windows desktop is the caller's own, display is unused.
bool AskWindowToClose(const std::string& title, const std::string& display = {});

}  // namespace ns
