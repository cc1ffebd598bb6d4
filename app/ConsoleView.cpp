#include "app/ConsoleView.h"

#include <ostream>

#include "app/PendingMessages.h"

namespace ns {

void TConsoleView::SetStatusText(const std::string& text) {
    FOut << text << std::endl;
}

void TConsoleView::ProcessMessages() {
    ProcessPendingMessages();
}

void TConsoleView::ShowErrorBox(const std::string&, const std::string& text) {
    FErr << text << std::endl;
}

}  // namespace ns
