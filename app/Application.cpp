/*
 * Records termination and failure in flags that outlast the message loop; an error ends the loop
 * only when the view does not stay open.
 */
#include "app/Application.h"

#include "app/ErrorText.h"

namespace ns {

void TApplication::Terminate() {
    terminated_ = true;
    if (quitMainLoop_) quitMainLoop_();
}

void TApplication::HandleException(const std::string& message) {
    failed_ = true;
    view_.ShowErrorBox(Title, WithFullStop(message));
    if (!view_.StaysOpenAfterError()) Terminate();
}

}  // namespace ns
