/*
 * Keeps one error hook, one cursor hook and the current cursor value for the whole process.
 * Callers run a copy of the hook taken under the mutex, never the shared object, so a hook may
 * install another hook or show a message without deadlocking.
 */
#include "platform/UiHooks.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace ns {

namespace {

std::mutex gHookMutex;
TErrorMessageHook gErrorHook;
TCursorHook gCursorHook;
std::atomic<int> gCursor{crDefault};

void DefaultErrorMessage(const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

}  // namespace

void ShowErrorMessage(const std::string& text) {
    TErrorMessageHook hook;
    {
        std::lock_guard<std::mutex> guard(gHookMutex);
        hook = gErrorHook;
    }
    if (hook)
        hook("Error", text);
    else
        DefaultErrorMessage("Error", text);
}

TErrorMessageHook SetErrorMessageHook(TErrorMessageHook hook) {
    std::lock_guard<std::mutex> guard(gHookMutex);
    // After the swap the parameter holds the previous hook, which is what the caller gets back.
    std::swap(gErrorHook, hook);
    return hook;
}

void SetScreenCursor(TCursor cursor) {
    // Stored before the hook runs, so a hook that calls ScreenCursor() sees the new value.
    gCursor.store(cursor);
    TCursorHook hook;
    {
        std::lock_guard<std::mutex> guard(gHookMutex);
        hook = gCursorHook;
    }
    if (hook) hook(cursor);
}

TCursor ScreenCursor() {
    return static_cast<TCursor>(gCursor.load());
}

TCursorHook SetCursorHook(TCursorHook hook) {
    std::lock_guard<std::mutex> guard(gHookMutex);
    std::swap(gCursorHook, hook);
    return hook;
}

}  // namespace ns
