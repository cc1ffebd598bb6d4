#pragma once
// A folder as a user installs the updater in: a copy of the real program beside the
// CliConfig.ini a test writes. The program runs from there, its standard output and error
// going to out.txt and err.txt in the same folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace ns::test {

// CliConfig.ini of an updater at version that asks the server on 127.0.0.1:port.
inline std::string ConfigFor(uint16_t port, const std::string& version = "1.0") {
    return "[Application]\nServer Ip=127.0.0.1\nVersion=" + version +
           "\nServer Port=" + std::to_string(port) + "\n";
}

// The environment for the updater's window on display. GTK keeps caches for the life of the
// process; they are no leaks of ours.
inline std::map<std::string, std::string> WindowEnvironment(const std::string& display) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", ""},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
}

class TUpdaterFolder : public TTempDir {
public:
    explicit TUpdaterFolder(const std::string& config) {
        std::filesystem::copy_file(NS_UPDATER_BINARY, Program());
        WriteFile(File("CliConfig.ini"), config);
    }

    std::string Program() const { return File("lumox-updater"); }
    std::string Out() const { return ReadFile(File("out.txt")); }
    std::string Err() const { return ReadFile(File("err.txt")); }

    std::unique_ptr<TChildProcess> Start(
        const std::vector<std::string>& args,
        const std::map<std::string, std::string>& environment = {}) const {
        return std::make_unique<TChildProcess>(Program(), args, EnvironmentWith(environment),
                                               File("out.txt"), File("err.txt"));
    }
};

}  // namespace ns::test
