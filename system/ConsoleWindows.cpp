#include "system/Console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace ns {

void UseUtf8Console() {
    ::SetConsoleOutputCP(CP_UTF8);
}

void ReleaseOwnConsole() {
    DWORD processes[2];
    // Only this program on the console: the system made it for us when we started.
    if (::GetConsoleWindow() != nullptr && ::GetConsoleProcessList(processes, 2) == 1)
        ::FreeConsole();
}

}  // namespace ns
