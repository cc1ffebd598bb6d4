#include "platform/UiHooks.h"

#include <atomic>
#include <cstdio>

#include "system/Mutex.h"

namespace ns {

namespace {

Mutex gHookMutex;
TErrorMessageHook gErrorHook NS_GUARDED_BY(gHookMutex);
TCursorHook gCursorHook NS_GUARDED_BY(gHookMutex);
std::atomic<int> gCursor{crDefault};

void DefaultErrorMessage(const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace

void ShowErrorMessage(const std::string& text) {
    TErrorMessageHook hook;
    {
        MutexLock guard(gHookMutex);
        hook = gErrorHook;
    }
    if (hook)
        hook("Error", text);
    else
        DefaultErrorMessage("Error", text);
}

TErrorMessageHook SetErrorMessageHook(TErrorMessageHook hook) {
    MutexLock guard(gHookMutex);
    std::swap(gErrorHook, hook);
    return hook;
}

void SetScreenCursor(TCursor cursor) {
    gCursor.store(cursor);
    TCursorHook hook;
    {
        MutexLock guard(gHookMutex);
        hook = gCursorHook;
    }
    if (hook) hook(cursor);
}

TCursor ScreenCursor() {
    return static_cast<TCursor>(gCursor.load());
}

TCursorHook SetCursorHook(TCursorHook hook) {
    MutexLock guard(gHookMutex);
    std::swap(gCursorHook, hook);
    return hook;
}

}  // namespace ns
