// lumox-updater: refreshes the Lumox client from the update server, then starts it.
// Usage: lumox-updater [--headless] | --help | --version
//
// On Windows it is a console program, so that --headless prints to the console or pipe it
// was started from; with its window it lets go of a console made for it alone.
#ifdef _WIN32
#include "app/Win32StatusWindow.h"
#include "app/Win32WindowCloser.h"
#else
#include <gtk/gtk.h>

#include "app/GtkStatusWindow.h"
#include "app/X11WindowCloser.h"
#endif

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppPaths.h"
#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/ConsoleView.h"
#include "app/ErrorText.h"
#include "app/MainForm.h"
#include "app/ReplacementFile.h"
#include "app/RequestExchange.h"
#include "app/SpawnLauncher.h"
#include "platform/MainLoop.h"
#include "system/ArgumentScan.h"
#include "system/Console.h"

namespace {

#ifdef _WIN32
using TStatusWindow = ns::TWin32StatusWindow;
using TWindowCloser = ns::TWin32WindowCloser;

// A Windows desktop is always there; the console stays only for --headless.
bool OpenDesktop() {
    ns::ReleaseOwnConsole();
    return true;
}
#else
using TStatusWindow = ns::TGtkStatusWindow;
using TWindowCloser = ns::TX11WindowCloser;

bool OpenDesktop() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool hasDisplay = (x11 && *x11) || (wayland && *wayland);
    return hasDisplay && gtk_init_check(nullptr, nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    ns::UseUtf8Console();
    const ns::TUpdaterCommandLine commandLine =
        ns::ParseUpdaterCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.Action) {
        case ns::TUpdaterAction::ShowHelp:
            std::cout << ns::UpdaterUsage();
            return 0;
        case ns::TUpdaterAction::ShowVersion:
            std::cout << ns::UpdaterVersionText();
            return 0;
        case ns::TUpdaterAction::Refuse:
            std::cerr << ns::UsageErrorText("lumox-updater", commandLine.Error);
            return 2;
        case ns::TUpdaterAction::Run:
            break;
    }
    const bool headless = commandLine.Headless;
    // Left by an updater that was killed outright; a day leaves any still running alone.
    ns::RemoveStaleReplacements(ns::ExecutableFolder() + ns::kClientFileName,
                                std::chrono::hours(24));
    ns::InitMainThread();

    std::unique_ptr<ns::TApplication> application;
    std::unique_ptr<ns::TUpdaterView> view;
    TStatusWindow* window = nullptr;
    if (!headless && OpenDesktop()) {
        auto statusWindow = std::make_unique<TStatusWindow>([&application] {
            if (application) application->Terminate();
        });
        window = statusWindow.get();
        view = std::move(statusWindow);
    } else {
        view = std::make_unique<ns::TConsoleView>(std::cout, std::cerr);
    }
    application = std::make_unique<ns::TApplication>(*view, ns::QuitMainLoop);

    int exitCode = 1;
    try {
        // Outlives the form, as its components do; destroying it disconnects.
        ns::TRequestExchange exchange;
        if (headless)
            exchange.OnNote = [](const std::string& text) { std::cout << text << std::endl; };
        TWindowCloser closer;
        ns::TSpawnLauncher launcher;
        ns::TfmMain form(ns::TUpdaterParts{
            .Application = *application,
            .View = *view,
            .Exchange = exchange,
            .Closer = closer,
            .Launcher = launcher,
            .AppFolder = ns::ExecutableFolder(),
            .PostToMain = ns::PostToMain,
            .Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        });
        form.FormCreate();
        if (window) window->Show();
        form.FormShow();
        ns::RunMainLoop();
        exitCode = application->ExitCode();
    } catch (const std::exception& e) {
        std::cerr << ns::WithFullStop(e.what()) << std::endl;
    }
    return exitCode;
}
