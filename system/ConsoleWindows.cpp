#include "system/Console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <iostream>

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

bool StdinIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
    std::cerr << prompt << std::flush;
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(input, &mode) != 0;
    if (console) ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (console) {
        ::SetConsoleMode(input, mode);
        std::cerr << "\n";
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return read;
}

}  // namespace ns
