// Shows the updater's status window with the text given as its argument and keeps it up
// until killed, so that a test can compare the updater's window with the look of each text.
// Prints "ready" once GTK has had a second to draw it.
#include <gtk/gtk.h>

#include <cstdio>

#include "app/GtkStatusWindow.h"
#include "platform/MainLoop.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: status_window_sample TEXT\n");
        return 2;
    }
    ns::InitMainThread();
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    ns::TGtkStatusWindow window([] { ns::QuitMainLoop(); });
    window.SetCaption("status window sample");
    window.SetStatusText(argv[1]);
    window.Show();
    // Left to GTK's own pace: the sample must not depend on the updater's forced paint.
    ns::PumpWait(1000, 10);
    std::printf("ready\n");
    std::fflush(stdout);
    ns::RunMainLoop();
    return 0;
}
