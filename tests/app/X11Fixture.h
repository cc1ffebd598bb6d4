/*
 * Gives window tests a private X display and the means to find, close and compare windows on it.
 * X11Test starts Xvfb and opens a connection for each test, and UpdaterWindowTest adds searches by
 * title on top of that connection. Since another process owns the updater's windows, the waits
 * poll up to a deadline and leave it to the caller to judge the result. X errors are ignored for
 * the length of a test, so the helpers go by the return values of the Xlib calls. The capture
 * functions need just a display and a window and work without the fixtures.
 */
#pragma once
// Fixtures for tests that look at windows on their own Xvfb display: the display, the
// updater's windows by title, and what a window shows.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/UpdaterTexts.h"
#include "tests/app/XvfbServer.h"

namespace ns::test {

using namespace std::chrono_literals;

struct TDisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using TDisplayPtr = std::unique_ptr<Display, TDisplayCloser>;

// Windows of the program under test come and go while the test looks at them.
inline int IgnoreXError(Display*, XErrorEvent*) {
    // Xlib's default handler ends the process on an error such as BadWindow. With this one, the
    // failing call reports through its return value instead.
    return 0;
}

class X11Test : public testing::Test {
protected:
    void SetUp() override {
        // The handler is exchanged before anything can skip or fail, because gtest runs TearDown
        // in those cases too and it restores whatever was saved here.
        previousHandler_ = XSetErrorHandler(IgnoreXError);
        if (test::TXvfbServer::FindBinary().empty()) GTEST_SKIP() << "no Xvfb here";
        ASSERT_TRUE(server_.Start());
        display_.reset(XOpenDisplay(server_.Display().c_str()));
        ASSERT_TRUE(display_);
    }

    void TearDown() override { XSetErrorHandler(previousHandler_); }

    Display* Dpy() const { return display_.get(); }
    Window Root() const { return DefaultRootWindow(Dpy()); }
    Atom Intern(const char* name) const { return XInternAtom(Dpy(), name, False); }

    Window CreateWindow(Window parent, int width = 100, int height = 50) const {
        Window w = XCreateSimpleWindow(Dpy(), parent, 0, 0, width, height, 0, 0, 0);
        Atom deleteWindow = Intern("WM_DELETE_WINDOW");
        // This announces that the window takes part in the WM_DELETE_WINDOW protocol, so a client
        // can ask it to close by message.
        XSetWMProtocols(Dpy(), w, &deleteWindow, 1);
        return w;
    }

    void SetNetWmName(Window w, const std::string& title) const {
        // Format 8 means the property is a row of bytes, so the length is the byte count of the
        // UTF-8 text, not its number of characters.
        XChangeProperty(Dpy(), w, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
    }

    // Whether w received the close request, waiting a bounded time for it to arrive.
    bool ReceivedDelete(Window w) const {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The round trip brings events the server has already sent for this connection into
            // the local queue.
            XSync(Dpy(), False);
            // XNextEvent blocks on an empty queue, which would defeat the deadline, so it is
            // called only while something is pending. Events that do not match are taken off the
            // queue and lost, including a close request for another window.
            while (XPending(Dpy())) {
                XEvent event;
                XNextEvent(Dpy(), &event);
                if (event.type == ClientMessage && event.xclient.window == w &&
                    event.xclient.message_type == Intern("WM_PROTOCOLS") &&
                    static_cast<Atom>(event.xclient.data.l[0]) == Intern("WM_DELETE_WINDOW")) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    int (*previousHandler_)(Display*, XErrorEvent*) = nullptr;
    // display_ is declared after server_ and so is destroyed first, which closes the connection
    // while the server still exists.
    test::TXvfbServer server_;
    TDisplayPtr display_;
};

struct TWindowInfo {
    Window Id;
    int X, Y, Width, Height;
    XSizeHints Hints;
    long HintFlags;
};

class UpdaterWindowTest : public X11Test {
protected:
    // Looks at the direct children of the root window, so a titled window nested inside a frame is
    // not found. The title comes from WM_NAME and must match exactly.
    std::vector<TWindowInfo> WindowsTitled(const std::string& title) const {
        std::vector<TWindowInfo> found;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(Dpy(), Root(), &root, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (!XFetchName(Dpy(), children[i], &name) || !name) continue;
            bool same = title == name;
            XFree(name);
            XWindowAttributes attributes;
            // The window may have vanished since the tree was read, so the attributes count only
            // if the call succeeds. IsViewable leaves out windows that exist but are not mapped.
            if (!same || !XGetWindowAttributes(Dpy(), children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            TWindowInfo info{children[i],
                             attributes.x,
                             attributes.y,
                             attributes.width,
                             attributes.height,
                             {},
                             0};
            XGetWMNormalHints(Dpy(), children[i], &info.Hints, &info.HintFlags);
            found.push_back(info);
        }
        if (children) XFree(children);
        return found;
    }

    // Waits (bounded) until `count` mapped windows carry the updater's title.
    std::vector<TWindowInfo> AwaitWindows(size_t count) const {
        std::vector<TWindowInfo> windows;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            windows = WindowsTitled(kApplicationTitle);
            // More windows than asked for also end the wait and are returned. After 20 seconds the
            // last list comes back, however short, so the caller has to check its size.
            if (windows.size() >= count) break;
            std::this_thread::sleep_for(20ms);
        }
        return windows;
    }

    bool AwaitWindowGone(Window w) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto windows = WindowsTitled(kApplicationTitle);
            // The window is looked up by its ID, so another one with the same title does not
            // count. Being unmapped or renamed is as good as being destroyed.
            if (std::none_of(windows.begin(), windows.end(),
                             [w](const TWindowInfo& info) { return info.Id == w; })) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void SendDelete(Window w) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = Intern("WM_PROTOCOLS");
        // Format 32 makes Xlib read the data as longs, so the atom is stored in data.l.
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(Intern("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window, here the updater.
        XSendEvent(Dpy(), w, False, NoEventMask, &event);
        XSync(Dpy(), False);
    }
};

// The pixels a window shows, row by row, read back from the display server.
struct TWindowPixels {
    int Width = 0;
    int Height = 0;
    std::vector<unsigned long> Pixels;
    bool operator==(const TWindowPixels&) const = default;
};

inline TWindowPixels CaptureWindow(Display* display, Window window, int width, int height) {
    TWindowPixels captured;
    // The area has to lie within the window, or the request fails with BadMatch. A failure gives a
    // null image and so an empty capture of size 0 by 0.
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return captured;
    captured.Width = width;
    captured.Height = height;
    captured.Pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) captured.Pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return captured;
}

// How many pixels differ; every pixel when the sizes differ.
inline size_t DifferingPixels(const TWindowPixels& a, const TWindowPixels& b) {
    // For different sizes the result is one more than the larger pixel count, which no same-size
    // comparison can reach: 100 and 120 pixels give 121.
    if (a.Width != b.Width || a.Height != b.Height)
        return std::max(a.Pixels.size(), b.Pixels.size()) + 1;
    size_t differing = 0;
    // Each comparison adds 0 or 1. Two empty captures therefore differ by 0.
    for (size_t i = 0; i < a.Pixels.size(); ++i) differing += a.Pixels[i] != b.Pixels[i];
    return differing;
}

}  // namespace ns::test
