#pragma once
// The console a program's standard streams write to. Each system has its implementation
// (ConsolePosix.cpp, ConsoleWindows.cpp). Only Windows has anything to do: a console program
// started from the desktop gets a console window of its own, and writes its text in the
// console's code page unless told otherwise.
namespace ns {

// Text written to the console is UTF-8 from here on.
void UseUtf8Console();

// Closes the console window if it was made for this program alone, so that a program that
// shows a window of its own does not leave an empty console beside it. A console the
// program shares with the one that started it (a command prompt, a script) stays.
void ReleaseOwnConsole();

}  // namespace ns
