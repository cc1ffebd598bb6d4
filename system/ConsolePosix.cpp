#include "system/Console.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "system/Cleanup.h"

namespace ns {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The settings to restore; written before the handlers are installed.
termios gSavedTerminal;
struct sigaction gSavedActions[std::size(kEndingSignals)];

void RestoreAndRaise(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
        if (kEndingSignals[i] == signal) ::sigaction(signal, &gSavedActions[i], nullptr);
    ::raise(signal);
}

}  // namespace

// A terminal takes the bytes it is given, and no console window belongs to the program.
void UseUtf8Console() {}

void ReleaseOwnConsole() {}

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
    // Echo goes off before the prompt shows: what is typed once it shows is neither shown
    // nor flushed away.
    termios hidden;
    const bool terminal = ::tcgetattr(STDIN_FILENO, &gSavedTerminal) == 0;
    if (terminal) {
        struct sigaction restore = {};
        restore.sa_handler = RestoreAndRaise;
        sigemptyset(&restore.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &restore, &gSavedActions[i]);
        hidden = gSavedTerminal;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        hidden.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    std::cerr << prompt << std::flush;
    Cleanup restore([&] {
        if (!terminal) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &gSavedActions[i], nullptr);
    });
    return static_cast<bool>(std::getline(std::cin, line));
}

}  // namespace ns
