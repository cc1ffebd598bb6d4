#pragma once
// The console a program's standard streams write to. Each system has its implementation
// (ConsolePosix.cpp, ConsoleWindows.cpp). On Windows a console program started from the
// desktop gets a console window of its own, and writes its text in the console's code page
// unless told otherwise.
#include <string>

namespace ns {

// Text written to the console is UTF-8 from here on.
void UseUtf8Console();

// Closes the console window if it was made for this program alone, so that a program that
// shows a window of its own does not leave an empty console beside it. A console the
// program shares with the one that started it (a command prompt, a script) stays.
void ReleaseOwnConsole();

// True when standard input is a terminal (a console on Windows), not a pipe or a file.
bool StdinIsTerminal();

// Turns the terminal's echo off, writes prompt to standard error, then reads one line from
// the terminal on standard input; the line break that ends it is echoed. The terminal's
// settings come back also when a signal (Ctrl-C) ends the program meanwhile. False at the
// end of input.
bool ReadHiddenLine(const std::string& prompt, std::string& line);

}  // namespace ns
