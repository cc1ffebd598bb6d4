/*
 * Writes each text as a line of its own and flushes it with std::endl, so a reader on a pipe sees
 * it at once; the error caption is dropped.
 */
#include "app/ConsoleView.h"

#include <ostream>

#include "app/PendingMessages.h"

namespace ns {

void TConsoleView::SetStatusText(const std::string& text) {
    out_ << text << std::endl;
}

void TConsoleView::ProcessMessages() {
    ProcessPendingMessages();
}

void TConsoleView::ShowErrorBox(const std::string&, const std::string& text) {
    err_ << text << std::endl;
}

}  // namespace ns
