#include "desktop/WindowCloser.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ns {
namespace {

struct TDisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using TDisplayPtr = std::unique_ptr<Display, TDisplayCloser>;

struct TXFree {
    void operator()(void* data) const {
        if (data) XFree(data);
    }
};

// Windows can vanish while we look at them; Xlib's default handler would end the
// process for the resulting BadWindow.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

class TErrorHandlerScope {
public:
    explicit TErrorHandlerScope(Display* display) : display_(display) {
        previous_ = XSetErrorHandler(IgnoreXError);
    }
    ~TErrorHandlerScope() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

bool SameTitle(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> NetWmName(Display* display, Window window) {
    Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) != Success) {
        return std::nullopt;
    }
    std::unique_ptr<unsigned char, TXFree> owned(data);
    if (type != utf8 || format != 8 || data == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), count);
}

std::optional<std::string> WmName(Display* display, Window window) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || name == nullptr) return std::nullopt;
    std::unique_ptr<char, TXFree> owned(name);
    return std::string(name);
}

bool HasTitle(Display* display, Window window, const std::string& title) {
    std::optional<std::string> name = NetWmName(display, window);
    if (!name) name = WmName(display, window);
    return name && SameTitle(*name, title);
}

std::vector<Window> Children(Display* display, Window parent) {
    Window root = 0;
    Window parentOfParent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &parentOfParent, &children, &count)) return {};
    std::unique_ptr<Window, TXFree> owned(children);
    // Topmost first, as the stacking order is reported bottom to top.
    return std::vector<Window>(std::make_reverse_iterator(children + count),
                               std::make_reverse_iterator(children));
}

// Top-level windows are the root's children, or for a reparenting window manager the
// children of its frames.
std::optional<Window> FindTopLevel(Display* display, const std::string& title) {
    for (Window top : Children(display, DefaultRootWindow(display))) {
        if (HasTitle(display, top, title)) return top;
        for (Window inner : Children(display, top)) {
            if (HasTitle(display, inner, title)) return inner;
        }
    }
    return std::nullopt;
}

}  // namespace

bool AskWindowToClose(const std::string& title, const std::string& displayName) {
    TDisplayPtr display(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display) return false;
    TErrorHandlerScope errors(display.get());
    std::optional<Window> window = FindTopLevel(display.get(), title);
    if (!window) return false;

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), *window, False, NoEventMask, &event);
    return true;
}

}  // namespace ns
