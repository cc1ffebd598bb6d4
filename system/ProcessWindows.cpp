#include "system/Process.h"

#include <vector>

#include "system/WideText.h"

namespace ns {

std::string ExecutablePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), buffer.size());
        if (n == 0) return {};
        // A path cut to the buffer fills it completely.
        if (n < buffer.size()) return Narrow(buffer.data(), static_cast<int>(n));
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

int64_t StartDetached(const std::string& path) {
    const std::wstring program = Widen(path);
    if (program.empty()) return -1;
    // The command line is the program's own name, quoted for the blanks a folder may hold.
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle is inherited; without a console of its own the child has no standard streams.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                          &process)) {
        return -1;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return process.dwProcessId;
}

}  // namespace ns
