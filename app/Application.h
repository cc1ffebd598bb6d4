#pragma once
// The application object: its title, termination, and the default handling of an error
// that escapes a message handler (an error box, then either the window stays until it
// is closed or, without a window, the program ends).
#include <functional>
#include <string>

#include "app/UpdaterView.h"

namespace ns {

class TApplication {
public:
    TApplication(TUpdaterView& view, std::function<void()> quitMainLoop)
        : view_(view), quitMainLoop_(std::move(quitMainLoop)) {}

    std::string Title;

    // The message loop ends after the current message.
    void Terminate();
    bool Terminated() const { return terminated_; }

    void HandleException(const std::string& message);
    bool Failed() const { return failed_; }
    int ExitCode() const { return failed_ ? 1 : 0; }

private:
    TUpdaterView& view_;
    std::function<void()> quitMainLoop_;
    bool terminated_ = false;
    bool failed_ = false;
};

}  // namespace ns
