#pragma once
// A private virtual X server for the window tests. It listens only on its local socket;
// the display number is the first free one, so parallel test programs do not collide.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace ns::test {

class TXvfbServer {
public:
    static std::string FindBinary() {
        const char* path = std::getenv("PATH");
        std::istringstream folders(path ? path : "/usr/bin:/bin");
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            std::string candidate = folder + "/Xvfb";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }

    // Returns false when the server could not be started.
    bool Start() {
        const std::string binary = FindBinary();
        if (binary.empty()) return false;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        // The server reports its display on descriptor 3, and goes when the test program goes,
        // even when it dies abruptly; clients on the display (the updater) then end with it.
        TProcessOptions options;
        options.WithOutput(TRedirect::Null()).WithErrors(TRedirect::Null());
        options.Descriptor3 = fds[1];
        options.EndWithTest = true;
        process_ = std::make_unique<TProcess>(
            binary,
            std::vector<std::string>{"-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                                     "tcp", "-noreset"},
            options);
        ::close(fds[1]);
        if (!process_->Started()) {
            ::close(fds[0]);
            return false;
        }
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 15000) > 0) {
            char buffer[16];
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) return false;
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    ~TXvfbServer() {
        if (process_) {
            process_->Signal(SIGTERM);
            process_->Wait();
        }
    }

    const std::string& Display() const { return display_; }

private:
    std::unique_ptr<TProcess> process_;
    std::string display_;
};

}  // namespace ns::test
