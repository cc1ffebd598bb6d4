// A stand-in for the Lumox client in the end-to-end update: it writes, beside its own
// executable, which version of it ran ("client-ran", one line), so that a check can tell the
// new client from the old. Built twice with LUMOX_CLIENT_VERSION "1.0" and "2.0".
#include <filesystem>
#include <fstream>

#include "system/Process.h"

#ifndef LUMOX_CLIENT_VERSION
#error "LUMOX_CLIENT_VERSION names the version this client reports"
#endif

int main() {
    const std::filesystem::path self = std::filesystem::u8path(ns::ExecutablePath());
    if (self.empty()) return 1;
    const auto folder = self.parent_path();
    // Written aside and renamed, so a check never reads half a line.
    const auto partial = folder / "client-ran.tmp";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << "Lumox client " LUMOX_CLIENT_VERSION " ran\n";
        if (!out.flush()) return 1;
    }
    std::error_code error;
    std::filesystem::rename(partial, folder / "client-ran", error);
    return error ? 1 : 0;
}
