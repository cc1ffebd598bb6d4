#pragma once
// Text from a peer made safe to print on a terminal.
#include <string>

namespace ns {

// Printable ASCII and well-formed UTF-8 above the C1 range pass unchanged; control
// characters (escape sequences among them), DEL, C1 controls and bytes that are not
// well-formed UTF-8 are written as \xNN, and a backslash as \\, so nothing a server sends
// can move the cursor, retitle the window or hide text.
std::string TerminalSafe(const std::string& text);

}  // namespace ns
