#pragma once
// Scratch folders and whole-file helpers for the updater's tests.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScratchFolder.h"

namespace ns::test {

// The scratch folder as the updater's tests use it: paths as UTF-8 strings.
class TTempDir {
public:
    TTempDir() : folder_("ns-app-") {}

    // The folder with its trailing separator, as the updater keeps it.
    std::string Folder() const { return TScratchFolder::FromU8(folder_.Path().u8string()) + "/"; }
    std::string File(const std::string& name) const { return folder_.File(name); }

private:
    TScratchFolder folder_;
};

// The names in dir that start with prefix, in the order the folder lists them.
inline std::vector<std::string> NamesStartingWith(const TTempDir& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Folder())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The content of a file that another process creates (by a rename, so it is whole), once
// it is there; empty when it does not come within 10 s.
inline std::string AwaitFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) return ReadFile(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

}  // namespace ns::test
