#include "app/Application.h"

#include "app/ErrorText.h"

namespace ns {

void TApplication::Terminate() {
    FTerminated = true;
    if (FQuitMainLoop) FQuitMainLoop();
}

void TApplication::HandleException(const std::string& message) {
    FFailed = true;
    FView.ShowErrorBox(Title, WithFullStop(message));
    if (!FView.StaysOpenAfterError()) Terminate();
}

}  // namespace ns
