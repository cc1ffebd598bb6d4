#include "system/RemoveOnSignal.h"

#include <atomic>
#include <cwchar>
#include <mutex>

#include "system/WideText.h"

namespace ns {
namespace {

// Read by the handler, which the system runs on a thread of its own: written only while
// disarmed, so the handler never sees half a path.
wchar_t gPath[MAX_PATH * 4];
wchar_t gCompanion[MAX_PATH * 4];
std::atomic<bool> gArmed{false};

// Ctrl+C, Ctrl+Break, the console closed, the user logging off, the system shutting down.
BOOL WINAPI OnConsoleEvent(DWORD /*event*/) {
    if (gArmed.exchange(false)) {
        ::DeleteFileW(gPath);
        if (gCompanion[0] != L'\0') ::DeleteFileW(gCompanion);
    }
    // Not handled: the next handler, in the end the system's, ends the process as it would
    // have without us.
    return FALSE;
}

bool Store(const std::string& path, wchar_t (&buffer)[MAX_PATH * 4]) {
    const std::wstring wide = Widen(path);
    if (wide.size() >= MAX_PATH * 4 || (wide.empty() && !path.empty())) return false;
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return true;
}

}  // namespace

TRemoveOnSignal::TRemoveOnSignal(const std::string& path, const std::string& companion) {
    static std::once_flag installed;
    std::call_once(installed, [] { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
    gArmed.store(false);
    if (!Store(path, gPath) || !Store(companion, gCompanion)) return;
    gArmed.store(true);
}

TRemoveOnSignal::~TRemoveOnSignal() {
    Disarm();
}

void TRemoveOnSignal::Disarm() {
    gArmed.store(false);
}

}  // namespace ns
