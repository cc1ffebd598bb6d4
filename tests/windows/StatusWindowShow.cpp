// Shows the updater's status window and walks it through its phases on command, one
// command a line on stdin (UTF-8), so that a check outside can capture the screen:
//   caption TEXT | text TEXT | error CAPTION|TEXT | hookerror TEXT
//   cursor wait|default | pointer X Y | info | dismiss | quit
// Each command is answered with one line on stdout once its effect is on screen; an error
// box answers when it is closed, which "dismiss" does from the reading thread.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/Win32StatusWindow.h"
#include "platform/UiHooks.h"

namespace {

class TCommandQueue {
public:
    TCommandQueue() : ready_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~TCommandQueue() { CloseHandle(ready_); }

    void Push(std::string line) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(std::move(line));
        }
        SetEvent(ready_);
    }

    // Waits for the next line while the thread's window messages keep flowing.
    std::string Pop() {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (!lines_.empty()) {
                    std::string line = std::move(lines_.front());
                    lines_.pop_front();
                    return line;
                }
            }
            MsgWaitForMultipleObjects(1, &ready_, FALSE, INFINITE, QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) return "quit";
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
    }

private:
    HANDLE ready_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

void Reply(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

BOOL CALLBACK CloseMessageBox(HWND window, LPARAM) {
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (std::wstring(className) == L"#32770") PostMessageW(window, WM_COMMAND, IDOK, 0);
    return TRUE;
}

// What the cursor over the client area is, as the window answers WM_SETCURSOR.
std::string ClientCursor(HWND window) {
    SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    const HCURSOR cursor = GetCursor();
    if (cursor == LoadCursorW(nullptr, IDC_WAIT)) return "wait";
    if (cursor == LoadCursorW(nullptr, IDC_ARROW)) return "arrow";
    return "other";
}

std::string Info(const ns::TWin32StatusWindow& view) {
    HWND window = view.Handle();
    RECT client, frame;
    GetClientRect(window, &client);
    GetWindowRect(window, &frame);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    char line[256];
    std::snprintf(line, sizeof line,
                  "client %ld %ld at %ld %ld frame %ld %ld %ld %ld screen %d %d "
                  "sizable %d maximize %d minimize %d close %d font ",
                  client.right, client.bottom, origin.x, origin.y, frame.left, frame.top,
                  frame.right, frame.bottom, GetSystemMetrics(SM_CXSCREEN),
                  GetSystemMetrics(SM_CYSCREEN), (style & WS_THICKFRAME) != 0,
                  (style & WS_MAXIMIZEBOX) != 0, (style & WS_MINIMIZEBOX) != 0,
                  (style & WS_SYSMENU) != 0);
    return line + view.FontFace();
}

}  // namespace

int main() {
    TCommandQueue commands;
    const DWORD mainThread = GetCurrentThreadId();
    std::thread reader([&commands, mainThread] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The main thread is inside the box's modal loop: close the box from here.
            if (line == "dismiss") {
                EnumThreadWindows(mainThread, CloseMessageBox, 0);
                continue;
            }
            commands.Push(line);
            if (line == "quit") return;
        }
        commands.Push("quit");
    });

    bool closed = false;
    {
        ns::TWin32StatusWindow view([&closed] { closed = true; });
        view.Show();
        view.ProcessMessages();
        Reply("shown");
        for (;;) {
            const std::string line = commands.Pop();
            const size_t space = line.find(' ');
            const std::string command = line.substr(0, space);
            const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
            if (command == "quit" || closed) break;
            if (command == "caption") {
                view.SetCaption(argument);
                view.ProcessMessages();
            } else if (command == "text") {
                view.SetStatusText(argument);
                view.ProcessMessages();
            } else if (command == "error") {
                const size_t bar = argument.find('|');
                view.ShowErrorBox(argument.substr(0, bar), argument.substr(bar + 1));
            } else if (command == "hookerror") {
                ns::ShowErrorMessage(argument);
            } else if (command == "cursor") {
                ns::SetScreenCursor(argument == "wait" ? ns::crHourGlass : ns::crDefault);
                Reply("cursor " + ClientCursor(view.Handle()));
                continue;
            } else if (command == "pointer") {
                // Off the window, so that screen captures show no pointer over the text.
                int x = 0, y = 0;
                std::sscanf(argument.c_str(), "%d %d", &x, &y);
                SetCursorPos(x, y);
            } else if (command == "info") {
                Reply(Info(view));
                continue;
            } else {
                Reply("unknown " + command);
                continue;
            }
            Reply("done " + command);
        }
    }
    // With the window gone its hooks are too: the default one writes to stderr, no box.
    ns::ShowErrorMessage("no window");
    Reply("bye");
    // The reader may still wait for input that will not come; ending the process ends it.
    reader.detach();
    return 0;
}
