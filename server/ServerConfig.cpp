#include "server/ServerConfig.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace ns {

namespace {

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

}  // namespace

const std::string* TServerConfig::FindVersion(std::string_view product) const {
    const auto it = Versions.find(UpperAscii(product));
    return it == Versions.end() ? nullptr : &it->second;
}

void TServerConfig::SetVersion(std::string_view product, std::string_view version) {
    Versions[UpperAscii(product)] = std::string(version);
}

int32_t TServerConfig::EffectiveThreads() const {
    if (Threads > 0) return Threads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int32_t>(std::min(cores, 64u)) : 2;
}

}  // namespace ns
