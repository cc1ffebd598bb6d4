#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it; made
// with the standard library only, so the tests run wherever the engine builds.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace ns::test {

class TScratchFolder {
public:
    explicit TScratchFolder(const std::string& prefix = "ns-test-") {
        const auto base = std::filesystem::temp_directory_path();
        std::random_device seed;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = base / (prefix + std::to_string(seed()));
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
        if (path_.empty()) throw std::runtime_error("no scratch folder");
    }
    ~TScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // name is UTF-8; so is the path returned.
    std::string File(const std::string& name) const {
        return FromU8((path_ / AsU8(name)).u8string());
    }

    static std::u8string AsU8(const std::string& text) {
        return std::u8string(text.begin(), text.end());
    }
    static std::string FromU8(const std::u8string& text) {
        return std::string(text.begin(), text.end());
    }

private:
    std::filesystem::path path_;
};

}  // namespace ns::test
