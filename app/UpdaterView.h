#pragma once
// What the update flow needs from its surroundings: the status window, the search for a
// running client window and the start of the client. Each has a GUI or system form and
// a fake in the tests.
#include <string>

#include "app/UpdateExchange.h"

namespace ns {

class TUpdaterView {
public:
    virtual ~TUpdaterView() = default;
    virtual void SetCaption(const std::string& caption) = 0;
    virtual void SetStatusText(const std::string& text) = 0;
    // Handles what is pending so that a changed status text is painted.
    virtual void ProcessMessages() = 0;
    // Modal error box with one OK button; returns when it is closed.
    virtual void ShowErrorBox(const std::string& caption, const std::string& text) = 0;
    // Whether the window stays open after an error until the user closes it.
    virtual bool StaysOpenAfterError() const = 0;
    // A download begins, goes on, and has ended well. Only the console shows them; the
    // window keeps its status text.
    virtual void BeginDownload() {}
    virtual void ShowDownloadProgress(const TDownloadProgress&) {}
    virtual void EndDownload() {}
};

class TClientWindowCloser {
public:
    virtual ~TClientWindowCloser() = default;
    // Asks the first top-level window with this title (compared without regard to
    // letter case) to close. Returns whether a window was found.
    virtual bool AskWindowToClose(const std::string& title) = 0;
};

class TProgramLauncher {
public:
    virtual ~TProgramLauncher() = default;
    // Starts the program at this path, detached from the updater; returns whether it
    // started.
    virtual bool Start(const std::string& path) = 0;
};

}  // namespace ns
