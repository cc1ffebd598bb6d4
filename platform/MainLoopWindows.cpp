#include "platform/MainLoopWindows.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/DispatchErrors.h"
#include "platform/MainLoopSystem.h"
#include "system/Mutex.h"
#include "system/NsErrors.h"

namespace ns::loop {

namespace {

// A posted call travels as the message's lParam, owned by the message until it runs.
constexpr UINT kRunPosted = WM_APP + 1;

using TCall = std::function<void()>;

// The hidden message-only window of the main thread; its queue is the main loop's.
std::atomic<HWND> gWindow{nullptr};
// Calls posted before the window exists (or that its full queue refused); run by
// whichever thread dispatches, in order.
Mutex gPendingMutex;
std::deque<std::unique_ptr<TCall>> gPending NS_GUARDED_BY(gPendingMutex);

std::atomic<HANDLE> gSocketEvent{nullptr};
std::atomic<bool (*)()> gServeSockets{nullptr};

HANDLE WakeEvent() {
    // Auto-reset: one wake ends one wait. A wake nobody waited for ends the next wait
    // early, which costs a turn and nothing more.
    static HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

void RunCall(TCall& call) {
    try {
        call();
    } catch (...) {
        StashDispatchError(std::current_exception());
    }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kRunPosted) return ::DefWindowProcW(window, message, wParam, lParam);
    std::unique_ptr<TCall> call(reinterpret_cast<TCall*>(lParam));
    RunCall(*call);
    return 0;
}

HWND CreateMessageWindow() {
    static const wchar_t kClass[] = L"NsMainLoopWindow";
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = WindowProc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = kClass;
    // A second registration (the class outlives a window) fails harmlessly.
    ::RegisterClassExW(&cls);
    HWND window = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    cls.hInstance, nullptr);
    if (!window)
        throw Exception("Main loop: CreateWindowEx failed (" + std::to_string(::GetLastError()) +
                        ")");
    return window;
}

bool PostToWindow(HWND window, std::unique_ptr<TCall>& call) {
    if (!::PostMessageW(window, kRunPosted, 0, reinterpret_cast<LPARAM>(call.get()))) return false;
    call.release();
    return true;
}

bool RunOnePending() {
    std::unique_ptr<TCall> call;
    {
        MutexLock lock(gPendingMutex);
        if (gPending.empty()) return false;
        call = std::move(gPending.front());
        gPending.pop_front();
    }
    RunCall(*call);
    return true;
}

// One non-blocking turn: the ready sockets, a call left pending, one message. True when
// anything was dispatched.
bool DispatchTurn() {
    bool any = false;
    if (auto serve = gServeSockets.load()) any = serve();
    if (RunOnePending()) any = true;
    MSG msg;
    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
        any = true;
    }
    return any;
}

}  // namespace

void SetSocketSource(HANDLE event, bool (*serve)()) {
    gSocketEvent.store(event);
    gServeSockets.store(serve);
}

void AdoptMainThread() {
    WakeEvent();
    MutexLock lock(gPendingMutex);
    HWND window = CreateMessageWindow();
    // What was posted before goes first, in its order.
    while (!gPending.empty() && PostToWindow(window, gPending.front())) gPending.pop_front();
    gWindow.store(window);
}

void Post(std::function<void()> fn) {
    auto call = std::make_unique<TCall>(std::move(fn));
    HWND window = gWindow.load();
    if (window && PostToWindow(window, call)) return;
    {
        MutexLock lock(gPendingMutex);
        window = gWindow.load();
        if (window && gPending.empty() && PostToWindow(window, call)) return;
        gPending.push_back(std::move(call));
    }
    ::SetEvent(WakeEvent());
}

bool DispatchPending() {
    return DispatchTurn();
}

void WaitAndDispatch(int maxMs) {
    if (DispatchTurn()) return;
    HANDLE handles[2] = {WakeEvent(), gSocketEvent.load()};
    const DWORD count = handles[1] ? 2 : 1;
    const DWORD timeout = maxMs < 0 ? INFINITE : static_cast<DWORD>(maxMs);
    // Messages that arrived before the wait count too (MWMO_INPUTAVAILABLE).
    if (gWindow.load())
        ::MsgWaitForMultipleObjectsEx(count, handles, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    else
        ::WaitForMultipleObjects(count, handles, FALSE, timeout);
    DispatchTurn();
}

void Wake() {
    ::SetEvent(WakeEvent());
}

}  // namespace ns::loop
